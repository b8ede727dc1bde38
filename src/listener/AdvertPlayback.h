#pragma once

// Which advert a listener plays and when its mount's audio comes back.

#include "stream/StreamAudioBuffer.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <queue>
#include <string>
#include <utility>
#include <vector>

class FrameEndAction;
class HTTPListenerSession;
class ListenerSendState;
class MidrollAd;
class MountConfig;
class PollWait;
struct AdvertArrival;

// What a listener is playing.
enum class PlaybackState : int {
    Streaming = 0,
    Preroll = 1,
    Postroll = 2,
    Midroll = 3,
};

// The advert playback of one listener: which roll plays (pre-roll and post-roll files, the mid-roll
// adverts of the mount's breaks), the steps of the pre-roll and the post-roll (AdvertPlaybackRolls.cpp),
// the queue of mid-roll adverts with the place in the front one, and the wait for the scheduled end of
// the advert just sent, after which the next advert or the mount's audio follows. It writes the adverts to
// the session's socket itself: the pre-roll and post-roll files, and the mid-roll adverts from memory, one
// step per pass of the session's send loop. A plain member of its HTTPListenerSession, used only on the
// session's strand; its writes keep the session's rule of one write in flight through the session's send
// state.
class AdvertPlayback {
  public:
    PlaybackState state() const { return playbackState.load(); }
    void setState(PlaybackState state) { playbackState.store(state); }
    bool inMidroll() const { return state() == PlaybackState::Midroll; }

    // Queues a mid-roll advert; false (nothing queued) when it is empty or this break's queue has
    // already held it.
    bool queue(std::shared_ptr<MidrollAd> ad);
    // Joins a running break elapsedMs after its start: its adverts, and any queued before, each once and
    // in break order, leaving out those that have ended; the first place is inside the advert playing
    // now (at a frame start of type's frames, else its start). The mid-roll plays from then on.
    void joinBreak(std::vector<std::shared_ptr<MidrollAd>> breakAds, uint64_t elapsedMs, SyncType type);
    // The mid-roll starts with the front advert, or ends (the mount's audio resumes).
    void startMidroll();
    void stopMidroll();

    // The advert whose title and metadata the listener hears: the front one during a mid-roll, else none.
    const MidrollAd* playing() const { return inMidroll() && !adQueue.empty() ? adQueue.front().get() : nullptr; }
    bool queued() const { return !adQueue.empty(); }
    const std::shared_ptr<MidrollAd>& front() const { return adQueue.front(); }
    // Bytes of the front advert still to send.
    int64_t remaining() const;
    // The next bytes of the front advert, which move the place on by length.
    const char* take(int64_t length);
    // The front advert has ended at its scheduled time: true when the next one follows; otherwise the
    // mid-roll is over and the mount's audio resumes.
    bool advertEnded();

    // The place in the pre-roll or post-roll file being played.
    int64_t position() const { return adPosition; }
    void restart() { adPosition = 0; }

    // What the file writes use of the session beside its socket: its send state (the write under way and
    // the metadata countdown), the metadata interval, and the inactivity span that each chunk renews.
    struct FileOutput {
        ListenerSendState& state;
        uint64_t metaInt;
        std::chrono::steady_clock::duration inactivity;
    };
    // Plays the file at path as roll (the state becomes roll first): chunks of at most 1460 bytes, each
    // read then written whole, the session's metadata blocks where they fall due, then onDone, unless the
    // session closed or failed meanwhile. False, with nothing started, when path is empty or cannot be
    // opened.
    bool playFile(PlaybackState roll, const std::string& path,
                  const std::shared_ptr<HTTPListenerSession>& session, FileOutput out,
                  std::function<void()> onDone);
    // The pre-roll after the response head: the roll the mount's setting or the request's header names (a
    // URL fetched within arrival, then held off while the listener's last impression is recent), played
    // and its impression recorded; then the mount's audio (session->startStreaming). A roll that cannot
    // be played or does not arrive in time is passed over.
    void playPreroll(const std::shared_ptr<HTTPListenerSession>& session, FileOutput out,
                     std::chrono::steady_clock::duration arrival);
    // At the time limit: the post-roll, set on frameEnd to play once the frame being sent has ended, then
    // the close. True when the session closed here (no post-roll, or one outside the web root).
    bool handOverToPostroll(const std::shared_ptr<HTTPListenerSession>& session, FileOutput out,
                            FrameEndAction& frameEnd);

    // What the mid-roll writes use of the session beside its socket: its send state, the frame end an
    // action waits for (mid-roll bytes count towards it), its poll wait (ended while the advert's end is
    // waited for), the metadata interval and the inactivity span that each chunk renews.
    struct MidrollOutput {
        ListenerSendState& state;
        FrameEndAction& frameEnd;
        PollWait& poll;
        uint64_t metaInt;
        std::chrono::steady_clock::duration inactivity;
    };
    // The mid-roll's step for a pass of the session's send loop: the front advert's next chunk (up to the
    // metadata block due or the frame end counted towards) or that block, then the next pass; once the
    // advert went out whole, the wait for its scheduled end, then session->onMidrollAdEnd. A mid-roll
    // without adverts stops and the mount's audio resumes.
    void streamMidroll(const std::shared_ptr<HTTPListenerSession>& session, MidrollOutput out);

    // Waits for the scheduled end of the front advert: its offset and duration from the break's start.
    template <typename Handler>
    void waitForAdvertEnd(boost::asio::io_context& io, std::chrono::steady_clock::time_point breakStart,
                          Handler&& handler) {
        if (!adEndTimer) {
            adEndTimer = std::make_unique<boost::asio::steady_timer>(io);
        }
        adEndTimer->expires_at(breakStart + advertEnd(*adQueue.front()));
        adEndTimer->async_wait(std::forward<Handler>(handler));
    }
    void cancel() {
        if (adEndTimer) {
            adEndTimer->cancel();
        }
    }

  private:
    using File = std::shared_ptr<boost::asio::posix::stream_descriptor>;
    // The next chunk of the file: a metadata block first when one is due, then a read of the file.
    void readFileChunk(const std::shared_ptr<HTTPListenerSession>& session, FileOutput out, File file,
                       uint64_t maxBytes, std::function<void()> onDone);
    void onFileRead(const std::shared_ptr<HTTPListenerSession>& session, FileOutput out, File file,
                    uint64_t maxBytes, std::function<void()> onDone, const boost::system::error_code& error,
                    std::size_t bytes);

    void onPrerollArrival(const std::shared_ptr<HTTPListenerSession>& session, FileOutput out,
                          const std::shared_ptr<MountConfig>& mountConfig, const std::string& url,
                          std::chrono::steady_clock::duration limit, const AdvertArrival& arrival);
    // The pre-roll file, or the mount's audio at once when it cannot be played.
    void startPreroll(const std::shared_ptr<HTTPListenerSession>& session, FileOutput out,
                      const std::string& path);
    void onPrerollEnd(const std::shared_ptr<HTTPListenerSession>& session);
    // The post-roll file, then the close; a listener still in its pre-roll closes at once.
    void startPostroll(const std::shared_ptr<HTTPListenerSession>& session, FileOutput out,
                       const std::string& path);
    // The front advert went out whole: its scheduled end is waited for, the session's poll wait ended.
    void awaitMidrollAdEnd(const std::shared_ptr<HTTPListenerSession>& session, MidrollOutput out,
                           const MidrollAd& ad);
    void onMidrollChunkWritten(const std::shared_ptr<HTTPListenerSession>& session, MidrollOutput out,
                               const boost::system::error_code& error, std::size_t bytes);

    static std::chrono::milliseconds advertEnd(const MidrollAd& ad);
    // Adverts of the running break this listener has queued, so that none is queued twice.
    bool alreadyQueued(const std::shared_ptr<MidrollAd>& ad);

    std::atomic<PlaybackState> playbackState{PlaybackState::Streaming};
    int64_t adPosition = 0;
    // A list, not a deque: an empty queue (nearly every listener's) holds no heap block.
    std::queue<std::shared_ptr<MidrollAd>, std::list<std::shared_ptr<MidrollAd>>> adQueue;
    std::vector<std::weak_ptr<MidrollAd>> adsQueued;
    std::unique_ptr<boost::asio::steady_timer> adEndTimer;
    // The chunk of the file being played; released when the file ends.
    std::string fileBuffer;
};
