#pragma once

// The source of a mount: what writes its audio into the ring, carries its metadata and feeds its
// listeners and segmenter.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "http/HTTPSession.h"
#include "stream/OggHeaderCollector.h"
#include "stream/SourceMetadata.h"
#include "stream/StreamAudioBuffer.h"

class MountConfig;
class SourceSegmenter;
class MetadataSubscriber;
class MidrollAd;

// 0 to 4; any other value is shown as "Unknown". Connecting and Retrying occur only for relays.
enum class SourceState : int32_t {
    Initialized = 0,
    Connecting = 1,
    Retrying = 2,
    Active = 3,
    Stopped = 4,
};

const std::string& sourceStateName(const SourceState& state);

// What feeds one mount: an encoder's connection (SOURCE or PUT), and the base of relays and looped files.
// Owns the mount's ring, its stream parameters, current metadata, history and subscribers, the Ogg header
// pages and the HLS segmenter. Owned by its registry entry, by every attached listener and by a running
// segmenter, so it outlives its connection while listeners hold it; a reconnecting encoder's connection is
// handed to this same object. All its own work runs on the accepting server's strand; other threads reach
// it through postStop and postClose.
class HTTPSourceSession : public HTTPSession {
  public:
    static constexpr std::size_t readSize = 327680;
    static constexpr int64_t defaultRingSize = 128000;
    static constexpr int64_t flacRingSize = 4194304;

    // The request's path is the mount.
    HTTPSourceSession(tls_socket_t&& socket, HTTPStreamingServer* server, Request&& request,
                      std::string&& remoteAddress);
    ~HTTPSourceSession() override;

    // Answers the encoder and starts reading its audio.
    void start() override;
    // Ends the source through its stop path, dropping (moving) its listeners.
    bool close() override;
    // Posts stop(keepListeners) onto the session's strand; always queues.
    virtual void postStop(bool keepListeners);
    // The mount's current ring. When it is replaced (FLAC), readers that hold the old one move to this one.
    virtual std::shared_ptr<StreamAudioBuffer> getAudioBuffer() const;
    // Whether listeners may attach now.
    virtual bool isAvailable();
    // True while the source is away but trying to come back on its own (a relay whose upstream dropped):
    // its listeners wait for it instead of timing out. Callable from any thread.
    virtual bool awaitsReconnect() const { return false; }
    // Applies a configuration reload (HLS on or off); callable from any thread.
    virtual void reloadConfig();
    // Ends the connection once; true only for the call that did it.
    virtual bool stop(bool keepListeners);

    // The current settings of this source's mount; throws MountNotConfiguredException.
    std::shared_ptr<MountConfig> getMountConfig();
    // The same lookup without the exception: an empty pointer when the mount is not configured.
    virtual std::shared_ptr<MountConfig> findMountConfig();
    // Logs why and ends the source when its Ogg header pages cannot be read.
    virtual void onBadOggHeaders();

    // Encoder headers and stream format.
    void parseSourceHeaders();
    void detectAudioFormat();
    std::string getFormatSignature() const;
    // A copy of the encoder's request headers; a reconnect replaces them on the strand.
    HeaderFields getRequestHeaders() const;
    bool isOggStream() const;

    // Audio intake.
    void readFromEncoder();
    void onEncoderData(const boost::system::error_code& error, std::size_t bytes, uint64_t generation);
    void onReadError(const boost::system::error_code& error);
    void processAudio(const uint8_t* data, std::size_t length);
    // The stream ends here, maybe inside a frame (a relay's upstream dropped): the ring goes back to the end
    // of its last whole frame, and the next stream written goes on from its own first whole frame, so that
    // listeners get neither a cut frame nor bytes of no frame where the two meet (MPEG audio and ADTS).
    void endStreamAtFrame();

    // Hands the connection of a reconnecting or kicking encoder (held by `incoming`, which is never started
    // or registered and is then discarded) to this session; afterDone feeds the bytes that came with the
    // request head. Runs on this session's strand, so takeovers of one mount run one after another; a
    // connection that is already gone is dropped there and the mount stays as it was.
    // Reads the peer's address without throwing; false when the connection is already gone.
    bool takePeerAddress();
    // Closes a connection that will never be served (a refused or vanished encoder).
    void discardConnection();
    void reconnect(const std::shared_ptr<HTTPSourceSession>& incoming, std::function<void()> afterDone);

    // Metadata.
    void updateMetadata(const std::string& song, std::shared_ptr<SourceMetadataMap> metadata, int bytesBack);
    std::string getSong() const;
    std::shared_ptr<SourceMetadataMap> getMetadata() const;
    // The metadata subscribers' event of the current song and metadata, made once per change and shared.
    std::shared_ptr<const std::string> getMetadataEvent();
    uint64_t getMetadataPosition() const;
    // Changes whenever song or metadata change, to a value no source of the process has had before, so
    // that a reader can tell "unchanged" without copying either.
    uint64_t getMetadataStamp() const { return metadataStamp.load(std::memory_order_acquire); }
    // A copy of the history, newest first.
    std::list<SourceMetadata> getHistory() const;
    void addMetadataSubscriber(const std::shared_ptr<MetadataSubscriber>& subscriber);
    void removeMetadataSubscriber(uint64_t subscriberId);

    // Ad breaks: a break is running while its length is not 0.
    bool isAdBreakActive() const { return adBreakDurationMs.load() != 0; }
    // Sends "midroll_req" for a marker in the song text; the answer's ads document starts the break.
    void doMidrollWebhook(const std::shared_ptr<MountConfig>& mountConfig, uint32_t durationMs);
    void onMidrollWebhookResponse(std::string& head, std::string& body);
    // Appends one prepared advert of the running break (in break order).
    void addMidrollAd(std::shared_ptr<MidrollAd> ad);
    // Starts the break timer for adBreakDurationMs from now.
    void startAdBreak();
    // Ends any break at once: timer cancelled, adverts released, length 0.
    void cancelAdBreak();
    // A copy of the running break's prepared adverts, taken under the session lock.
    std::vector<std::shared_ptr<MidrollAd>> getMidrollAds() const;
    std::chrono::steady_clock::time_point getAdBreakStart() const;

    // HLS: the segmenter is made once the codec is known and HLS is on for the mount.
    void startHLS();
    // The segmenter exists and is not stopped (a paused one counts).
    bool isHLSActive() const;
    // Running, with more than 3 finished segments: listeners may move here.
    bool isHLSReady() const;
    // The media playlist and half its target duration; both untouched without a segmenter.
    void getHLSPlaylist(std::string& out, int& refreshSeconds, const std::string& host, uint16_t port, bool tls,
                        bool discontinuity, uint64_t discontinuityCount);
    void getHLSMasterPlaylist(std::string& out, const std::string& host, uint16_t port, bool tls, uint64_t listenerId,
                              const std::string& extraQuery);
    std::shared_ptr<SourceSegmenter> getSegmenter() const;

    SourceState getState() const { return state.load(); }
    // How frames of this stream are found; set from the encoder's content type on the strand.
    SyncType getSyncType() const { return syncType; }

    // The current song, metadata and position, read together under the session lock.
    SourceMetadata getCurrentMetadata() const;

    // Test hooks.
    void setStateForTest(SourceState value) { state.store(value); }
    void setHistoryForTest(std::list<SourceMetadata> entries);
    // Sets song and metadata with none of an update's effects (no event, log line or history entry).
    void setMetadataForTest(const std::string& songText, std::shared_ptr<SourceMetadataMap> map);
    std::vector<std::shared_ptr<MetadataSubscriber>> getMetadataSubscribersForTest() const;
    bool isOggHeadersPendingForTest() const { return oggHeadersPending; }
    bool isBitrateInvalidForTest() const { return bitrateInvalid; }
    bool isSampleRateInvalidForTest() const { return sampleRateInvalid; }

    std::string mountName;

    // Written on the strand, read by status documents and listeners on other threads.
    std::atomic<int32_t> bitrate{0};
    std::atomic<int32_t> channels{0};
    std::atomic<int32_t> sampleRate{0};
    std::atomic<int32_t> coreSampleRate{0};
    std::atomic<AudioCodec> codec{AudioCodec::Uninitialized};
    // The length of the running (or requested) ad break; 0 when there is none.
    std::atomic<uint32_t> adBreakDurationMs{0};
    // Bytes written to the listeners of this source (their stream writes, adverts included), added by
    // each listener on its own strand: the status documents' total_bytes_sent.
    std::atomic<uint64_t> listenerBytesSent{0};

    // Locks itself; listeners read the header pages from other threads.
    OggHeaderCollector oggHeaderCollector;

  protected:
    // Replaces the ring (on the strand); readers of the old ring notice through getAudioBuffer.
    void replaceAudioBuffer(std::shared_ptr<StreamAudioBuffer> ring);
    std::shared_ptr<HTTPSourceSession> self();
    // Changes the encoder's (or origin's) request headers under the session lock; readers on other threads
    // take copies through getRequestHeaders.
    void updateRequestHeaders(const std::function<void(HeaderFields&)>& change);

    std::atomic<SourceState> state{SourceState::Initialized};
    SyncType syncType = SyncType::MPEGAudio;
    // The stream is Ogg and its header pages are still being collected (pending bytes wait for them).
    bool oggHeadersPending = false;
    std::vector<uint8_t> pendingOggBytes;

  private:
    static uint64_t nextMetadataStamp();
    void answerEncoder();
    // The first half of stop: the connection ends, subscribers are closed, the registration stays.
    bool endConnection();
    void reconnectOnStrand(const std::shared_ptr<HTTPSourceSession>& incoming, const std::function<void()>& afterDone);

    // The encoder's read buffer, made at the first read: relays and file sources never need one.
    std::unique_ptr<uint8_t[]> readBuffer;

    // The session lock: song, metadata, its event and position, subscribers, the segmenter, the ad break's
    // start and adverts, and the request headers once the session is running.
    mutable std::shared_mutex mutex;
    std::string song;
    std::shared_ptr<SourceMetadataMap> metadata;
    std::atomic<uint64_t> metadataStamp{nextMetadataStamp()};
    // Made from song and metadata when first asked for after a change.
    std::shared_ptr<const std::string> metadataEvent;
    uint64_t metadataPosition = 0;
    std::map<uint64_t, std::shared_ptr<MetadataSubscriber>> subscribers;
    std::shared_ptr<SourceSegmenter> segmenter;
    std::chrono::steady_clock::time_point adBreakStart;
    std::vector<std::shared_ptr<MidrollAd>> midrollAds;

    // Newest first, under its own lock.
    std::list<SourceMetadata> history;
    mutable std::shared_mutex historyMutex;

    // Strand only.
    int32_t detectedBitrate = 0;
    uint32_t detectedSampleRate = 0;
    bool bitrateInvalid = false;
    bool sampleRateInvalid = false;
    boost::asio::steady_timer adBreakTimer;

    std::shared_ptr<StreamAudioBuffer> audioBuffer;
    mutable std::mutex audioBufferMutex;
    // Bumped when a connection is adopted, so that a read completion of the previous one is ignored.
    uint64_t readGeneration = 0;
    // After endStreamAtFrame: the next stream's bytes are held until its first whole frame is found.
    bool joinAtFrame = false;
    std::vector<uint8_t> joinBytes;
};
