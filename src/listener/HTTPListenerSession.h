#pragma once

#include "HandlerMemory.h"
#include "http/HTTPSession.h"
#include "http/PollScheduler.h"
#include "listener/ListenerSendState.h"
#include "stream/StreamAudioBuffer.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <list>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <shared_mutex>
#include <string>
#include <vector>

class HTTPSourceSession;
class MidrollAd;

// What a listener is playing.
enum class PlaybackState : int {
    Streaming = 0,
    Preroll = 1,
    Postroll = 2,
    Midroll = 3,
};

// One player receiving a mount's audio as an ICY stream: the response head, then the mount's audio written
// straight out of its ring, with a metadata block every metaInt bytes. Owned by shared_ptr: by its pending
// handlers and by the ListenerRegistry while registered. Every handler runs on the accepting server's
// strand; other threads reach it only through postClose, moveToMount and insertAd, which post there.
// The send loop's state (the metadata countdown bytesUntilMetadata among it) lives in sendState.
class HTTPListenerSession : public HTTPSession, public PollTarget {
  public:
    static constexpr std::size_t metadataBufferSize = 4097;
    // The block buffer starts this small and grows to what the longest text needs.
    static constexpr std::size_t metadataBufferInitialSize = 65;
    // Kernel send buffer of a listener's socket (the kernel doubles it for its own accounting): about
    // 16 s of a 128 kbit/s stream, and room for 1.5 Mbit/s over a 1-second round trip.
    static constexpr int sendBufferSize = 196608;
    // The size start() gives the socket (tests set a small one to block writes quickly).
    int sendBuffer = sendBufferSize;

    HTTPListenerSession(tls_socket_t&& socket, boost::asio::io_context& ioContext,
                        boost::asio::io_context::strand& strand, HTTPStreamingServer* server,
                        std::shared_ptr<HTTPSourceSession> source, unsigned long icyMetadata, bool isHead,
                        Request&& request, std::string&& clientAddress, StartMode startMode);
    ~HTTPListenerSession() override;

    // HTTPSession
    void start() override;
    void onClosed(const std::string& clientAddress, const std::string& requestLine, int status, uint64_t bytesSent,
                  const std::string& referer, float seconds, const std::string& userAgent) override;
    bool close() override;

    // Posts a move to the destination: the listener finishes the frame it is sending, then reads the
    // destination's ring and is registered under its mount.
    virtual void moveToMount(std::shared_ptr<HTTPSourceSession> destination);
    // Sets bytesToFrameEnd: the bytes from the read position to the next frame start, -1 when none is known.
    virtual void computeBytesToFrameEnd();
    // Posts the advert onto the strand, where it waits in adQueue.
    virtual void insertAd(std::shared_ptr<MidrollAd> ad);

    // "IP", "UserAgent", "Connected" (whole seconds since accepted) and "ID" of this client.
    void writeClientInfo(boost::property_tree::ptree& node) const;
    // Replaces path by its canonical form inside the web root; false (path unchanged) when it is outside or
    // cannot be resolved.
    bool resolveWebrootPath(std::string& path) const;
    // The title the listener is hearing: the playing advert's during a mid-roll, else the source's song.
    std::string currentSongTitle() const;

    // Steps of the stream, all on the strand.
    void sendOKResponse();
    void startStreaming();
    // One pass of the send loop; a pass starts at most one write or wait.
    void sendStreamingAudio(const boost::system::error_code& error);
    // Writes the next metadata block, then runs the continuation.
    void sendIcyMetadata(std::function<void()> continuation);
    void readClient();
    void waitForAudio();
    // Takes the sync type from the source's content type and moves the reader to a frame start.
    void syncToSourceFormat(bool onStart);

    // Adverts (HTTPListenerSessionAds.cpp). Pre-roll and post-roll files go out through writeFileAsync,
    // mid-roll adverts from memory through the send loop; all count down the same bytesUntilMetadata.
    void startPreroll(const std::string& path);
    void startPostroll(const std::string& path);
    // Sends the file in chunks of at most 1460 bytes, metadata blocks where they fall due, then onDone.
    void writeFileAsync(std::shared_ptr<boost::asio::posix::stream_descriptor> file, uint64_t maxBytes,
                        std::function<void()> onDone);
    void onMidrollAdEnd(const boost::system::error_code& error);

    bool writePendingForTest() const { return sendState.writePending(); }
    bool pollPendingForTest() const { return sendState.pollPending(); }
    bool streamingStartedForTest() const { return sendState.streamingStarted(); }
    int64_t bytesUntilMetadataForTest() const { return sendState.bytesUntilMetadata(); }
    void setBytesUntilMetadataForTest(int64_t bytes) { sendState.setBytesUntilMetadataForTest(bytes); }

    StreamAudioBufferReader reader;
    std::shared_ptr<HTTPSourceSession> source;
    // The re-poll wait, through the server's shared scheduler.
    PollWait pollTimer;
    int pollIntervalMs = 300;
    uint64_t metaInt = 0;
    // Byte 0 the unit count of the last block, then the text last sent, zero-terminated and zero-padded.
    std::unique_ptr<uint8_t[]> metadataBuffer;
    std::size_t metadataBufferCapacity = 0;
    int64_t holdBackBytes = 1024;
    std::string queryString;
    uint64_t listenerId = 0;
    uint32_t timeLimitSeconds = 0;
    bool isHeadRequest = false;
    bool oggHeadersPending = false;
    std::function<void()> onFrameEnd;
    int64_t bytesToFrameEnd = -1;
    SyncType syncType = SyncType::MPEGAudio;
    StartMode startMode = StartMode::LiveEdge;
    // A downstream streaming server (relay) rather than a player.
    bool serverTypeClient = false;
    bool extendedMetadata = false;
    std::atomic<PlaybackState> playbackState{PlaybackState::Streaming};
    int64_t adPosition = 0;
    // A list, not a deque: an empty queue (nearly every listener's) holds no heap block.
    std::queue<std::shared_ptr<MidrollAd>, std::list<std::shared_ptr<MidrollAd>>> adQueue;
    std::string readBuffer;

  private:
    std::shared_ptr<HTTPListenerSession> self();

    // Start and the client read.
    void onResponseHeadersSent();
    void startAfterHead();
    void onClientRead(const boost::system::error_code& error, std::size_t bytes);
    void onPollTimer(const boost::system::error_code& error);
    void onPollDue(uint64_t ticket) override;
    // One write of a whole buffer, completing in the given member on the strand.
    void writeWhole(const boost::asio::const_buffer& buffer,
                    void (HTTPListenerSession::*completion)(const boost::system::error_code&, std::size_t));
    // The shared opening of a write completion: false when the pass ends here (cancelled, failed, closed).
    bool writeCompleted(const boost::system::error_code& error);

    // Send loop (HTTPListenerSessionSend.cpp).
    void streamFromRing();
    // The text of the next metadata block, as it is compared and stored.
    std::string buildIcyMetadataText() const;
    // Sends the header pages of the Ogg stream at the reader's place, or waits until they are known.
    void startOggStream();
    void writeOggHeaders();
    void onOggHeadersWritten(const boost::system::error_code& error, std::size_t bytes);
    void onMetadataWritten(const boost::system::error_code& error, std::size_t bytes);
    // fromCopy: the bytes are the listener's own copy (a frame's rest after a lap), not the ring's;
    // thenWait: the completion waits for the next poll (see ListenerSendState::PendingChunk::waitsAfter).
    // ringLock: the ring's shared lock when the pass holds it already (released before anything else runs).
    void writeChunk(const uint8_t* data, int64_t length, uint64_t chunkTotal, bool fromCopy, bool thenWait,
                    std::shared_lock<std::shared_mutex> ringLock = {});
    void sendChunkPart(std::shared_lock<std::shared_mutex> ringLock = {});
    static void releaseRingLock(std::shared_lock<std::shared_mutex>& ringLock);
    void onSocketWritable(const boost::system::error_code& error);
    // TLS: the chunk is copied with its blocks and encrypted, or encrypted straight from the ring under
    // its lock when it is ring audio without blocks (ringLock as for writeChunk).
    void writeCopiedChunk(std::shared_lock<std::shared_mutex> ringLock = {});
    void sendCopiedChunk(const uint8_t* copy);
    // After a direct TLS output encrypted the chunk: completes it, or waits for the socket to take it.
    void onChunkEncrypted(const boost::system::error_code& error);
    void finishCopiedChunk();
    void onCopiedChunkWritten(const boost::system::error_code& error, std::size_t bytes);
    // thenWait: the next pass waits for the poll rather than run at once.
    void onChunkWritten(std::size_t bytes, bool thenWait = false);
    // Ends the chunk being written after its first `length` audio bytes (never before what was sent),
    // with the metadata blocks due within them; the countdown, the stored block text and the reader follow.
    void cutPendingChunk(int64_t length);
    // Frame tracking (MPEG audio and ADTS), so that a lapped listener's player still gets whole frames.
    // Starts tracking at the reader's place, which is a frame start when `onFrame`.
    void trackFramesFromReader(bool onFrame);
    // After bytes up to `sent` (running total) went out: finds the frame holding the next byte and, when
    // that byte lies inside it, keeps a copy of the frame's rest. The caller holds the ring's lock.
    void keepFrameTailLocked(uint64_t sent);
    // Shortens a chunk that would end inside a frame not yet written in full. The caller holds the lock.
    int64_t chunkWithinWholeFramesLocked(int64_t chunk);
    // After the reader followed the source back to where it took bytes back: true when the pass ends here.
    bool afterTakeBack();
    void resyncAfterLap();
    void finishFrameAfterLap();
    bool followSourceRing();
    void runFrameEndAction();
    // Runs onFrameEnd once the frame being sent is complete: now when nothing of it is owed and the send
    // loop is idle or only waiting for audio, else from the loop.
    void runAtFrameEnd();
    // The post-roll step at the time limit; true when the pass ends here (the session closed).
    bool handOverToPostroll();
    // Mid-roll steps (HTTPListenerSessionAds.cpp).
    void joinAdBreak();
    void streamMidroll();
    void onAdvertChunkWritten(const boost::system::error_code& error, std::size_t bytes);
    void onInsertAd(std::shared_ptr<MidrollAd> ad);
    void checkPrerollHoldOff(const std::string& path);
    void onPrerollEnd();
    void onAdFileRead(std::shared_ptr<boost::asio::posix::stream_descriptor> file, uint64_t maxBytes,
                      std::function<void()> onDone, const boost::system::error_code& error, std::size_t bytes);
    // Adverts of the running break this listener has queued, so that none is queued twice.
    bool alreadyQueued(const std::shared_ptr<MidrollAd>& ad);
    std::vector<std::weak_ptr<MidrollAd>> adsQueued;
    // Waits for the scheduled end of the advert just sent.
    std::unique_ptr<boost::asio::steady_timer> adEndTimer;

    // Moves.
    void onMoveToMount(std::shared_ptr<HTTPSourceSession> destination);
    void switchToSource(std::shared_ptr<HTTPSourceSession> destination);
    void startListenerRemoveWebhook(const std::string& mount, const std::string& url);

  protected:
    // The connection's local address, taken at the start: the webhook is sent after the socket closed.
    // A listener without a connection of its own (HLS) takes it from the request that made it.
    boost::asio::ip::tcp::endpoint localEndpoint;
    bool localEndpointKnown = false;

  private:
    // The steps outstanding, the metadata countdown, the chunk being written and the frame tracking.
    ListenerSendState sendState;
    std::shared_ptr<const std::vector<uint8_t>> oggHeaderPages;
    // What runs once the metadata block being written has gone out.
    std::function<void()> metadataContinuation;
    // TLS chunks are copied out of the ring before encryption; made on the first TLS chunk.
    std::unique_ptr<uint8_t[]> tlsChunk;
    // The bytes of the TLS copy under way: the chunk's audio with its metadata blocks in place.
    std::size_t tlsCopyLength = 0;

    // Builds the next metadata block in metadataBuffer; returns its size on the wire.
    std::size_t buildIcyBlock();
    // The source's metadata stamp when the stored block text was built (0: none, or an advert's):
    // with the same stamp the next block is the single byte 0, built without copying the song.
    uint64_t icyTextStamp = 0;

  public:
    // Records of the send loop's operations (socket waits and writes, posted completions): the largest,
    // a write through TLS, takes a little over 400 bytes. Last, so that the fields every pass reads sit
    // together near the session's start.
    static constexpr std::size_t handlerBlockSize = 512;
    BasicHandlerMemory<handlerBlockSize> handlerMemory;
};
