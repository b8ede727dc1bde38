#pragma once

// The session of one player of a mount's stream.

#include "http/HTTPSession.h"
#include "http/PollScheduler.h"
#include "listener/AdvertPlayback.h"
#include "listener/ChunkWriter.h"
#include "listener/FrameEndAction.h"
#include "listener/IcyBlockWriter.h"
#include "listener/ListenerSendState.h"
#include "listener/ListenerSessionOptions.h"
#include "listener/ListenerSettings.h"
#include "listener/RingFollower.h"
#include "listener/SendPlanner.h"
#include "stream/StreamAudioBuffer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class HTTPSourceSession;
class MidrollAd;

// One player receiving a mount's audio as an ICY stream: the response head, then the mount's audio written
// straight out of its ring, with a metadata block every metaInt bytes. Owned by shared_ptr: by its pending
// handlers and by the ListenerRegistry while registered. Every handler runs on the accepting server's
// strand; other threads reach it only through postClose, moveToMount and insertAd, which post there.
// Its parts: the place in the ring (the reader, the frame type, the frame the player is inside) in
// follower, the send loop's state (the metadata countdown bytesUntilMetadata among it) in sendState, what
// a pass sends next from planSend (SendPlanner.h), the socket writes in writer, the ICY block in icy, the
// step waiting for the end of the frame being sent in frameEnd, the adverts (the mid-roll writer and the
// pre- and post-roll files) in adverts; the start's steps in ListenerStartup.h and the listener_remove
// webhook in ListenerRemoval.h; its settings and tunables in settings and options, fixed at
// construction. The session does the hand-over between them.
class HTTPListenerSession : public HTTPSession, public PollTarget, private ChunkWriter::Host {
  public:
    HTTPListenerSession(tls_socket_t&& socket, boost::asio::io_context& ioContext,
                        boost::asio::io_context::strand& strand, HTTPStreamingServer* server,
                        std::shared_ptr<HTTPSourceSession> source, unsigned long icyMetadata, bool isHead,
                        Request&& request, std::string&& clientAddress, StartMode startMode,
                        ListenerSessionOptions options = {});
    ~HTTPListenerSession() override;

    // HTTPSession
    void start() override;
    void onClosed(const std::string& clientAddress, const std::string& requestLine, int status, uint64_t bytesSent,
                  const std::string& referer, float seconds, const std::string& userAgent) override;
    bool close() override;

    // Posts a move to the destination: the listener finishes the frame it is sending, then reads the
    // destination's ring and is registered under its mount.
    virtual void moveToMount(std::shared_ptr<HTTPSourceSession> destination);
    // Posts a move to the source the listener reads (its mount's source is back): a move away still
    // waiting for its frame end is called off and the listener stays. Should the listener have left
    // for another mount meanwhile, it moves back as moveToMount does.
    void stayOn(std::shared_ptr<HTTPSourceSession> current);
    // Counts the bytes from the read position to the next frame start into frameEnd, -1 when none is known.
    virtual void computeBytesToFrameEnd();
    // Posts the advert onto the strand, where it waits in adQueue.
    virtual void insertAd(std::shared_ptr<MidrollAd> ad);

    // "IP", "UserAgent", "Connected" (whole seconds since accepted) and "ID" of this client.
    void writeClientInfo(boost::property_tree::ptree& node) const;
    // The title the listener is hearing: the playing advert's during a mid-roll, else the source's song.
    std::string currentSongTitle() const;

    // Steps of the stream, all on the strand.
    void startStreaming();
    // One pass of the send loop; a pass starts at most one write or wait.
    void sendStreamingAudio(const boost::system::error_code& error);
    // Writes the next metadata block, then runs the continuation.
    void sendIcyMetadata(std::function<void()> continuation);
    void readClient();
    void waitForAudio();
    // Takes the frame type from the source's content type and moves the reader to a frame start.
    void syncToSourceFormat(bool onStart);

    // The end of a mid-roll advert's scheduled time: the next advert, or the mount's newest audio. The
    // adverts (pre-roll and post-roll files, mid-roll adverts from memory) go out through AdvertPlayback;
    // all count down the same bytesUntilMetadata.
    void onMidrollAdEnd(const boost::system::error_code& error);

    // A downstream streaming server (relay) rather than a player.
    bool servesServer() const { return settings.serverTypeClient; }

    RingFollower follower;
    std::shared_ptr<HTTPSourceSession> source;
    uint64_t listenerId = 0;

  protected:
    // Fixed at construction.
    ListenerSettings settings;
    // A move, the post-roll or a mid-roll waiting for the end of the frame being sent.
    FrameEndAction frameEnd;

  private:
    // The re-poll wait, through the server's shared scheduler.
    PollWait pollTimer;
    bool oggHeadersPending = false;
    std::string readBuffer;

    std::shared_ptr<HTTPListenerSession> self();

    // Start and the client read.
    void onResponseHeadersSent();
    void onClientRead(const boost::system::error_code& error, std::size_t bytes);
    void onPollDue(uint64_t ticket) override;
    // The shared opening of a write completion: false when the pass ends here (cancelled, failed, closed).
    bool writeCompleted(const boost::system::error_code& error);

    // Send loop (HTTPListenerSessionSend.cpp).
    void streamFromRing();
    // After a lap, once audio followed the live edge: moves the reader to a frame start. False when the
    // pass ends here (it waits or starts again).
    bool settleFrameSync();
    // Writes the planned chunk: the kept rest of a lapped frame as it is, a ring chunk cut to whole frames.
    void writePlannedChunk(const uint8_t* data, const SendPlan& plan, bool fromFrameTail);
    // Sends the header pages of the Ogg stream at the reader's place, or waits until they are known.
    void startOggStream();
    void onOggHeadersWritten(const boost::system::error_code& error, std::size_t bytes);
    void onMetadataWritten(const boost::system::error_code& error, std::size_t bytes);
    // Begins the chunk (its metadata blocks built) and hands it to the writer. fromCopy: the bytes are the
    // listener's own copy (a frame's rest after a lap), not the ring's; thenWait: the completion waits for
    // the next poll (see ListenerSendState::PendingChunk::waitsAfter). ringLock: the ring's shared lock
    // when the pass holds it already (released before anything else runs).
    void writeChunk(const uint8_t* data, int64_t length, uint64_t chunkTotal, bool fromCopy, bool thenWait,
                    StreamAudioBuffer::ReadLock ringLock = {});
    // ChunkWriter::Host
    // Ends the chunk being written after its first `length` audio bytes (never before what was sent),
    // with the metadata blocks due within them; the countdown, the stored block text and the reader follow.
    void cutChunk(int64_t length) override;
    // thenWait: the next pass waits for the poll rather than run at once.
    void chunkWritten(std::size_t bytes, bool thenWait) override;
    void chunkDropped() override;
    void chunkFailed(const boost::system::error_code& error) override;
    // After a lap: the rest of the frame the player is inside from its copy, else the wait for a frame
    // start at the newest audio (or the frame-end action, which needs none).
    void afterLap();
    // Moves the reader to the source's current ring when the source has a new one: true when it moved.
    bool followSourceRing();
    // Runs onFrameEnd once the frame being sent is complete: now when nothing of it is owed and the send
    // loop is idle or only waiting for audio, else from the loop.
    void runAtFrameEnd();

    // Moves.
    void switchToSource(std::shared_ptr<HTTPSourceSession> destination);

  protected:
    // The connection's local address, taken at the start: the webhook is sent after the socket closed.
    // A listener without a connection of its own (HLS) takes it from the request that made it.
    std::optional<boost::asio::ip::tcp::endpoint> localEndpoint;

  private:
    // The steps outstanding, the metadata countdown and the chunk being written.
    ListenerSendState sendState;
    // The metadata block, the adverts.
    IcyBlockWriter icy;
    AdvertPlayback adverts;
    // What runs once the metadata block being written has gone out.
    std::function<void()> metadataContinuation;
    // Builds the next metadata block in icy; returns its size on the wire.
    std::size_t buildIcyBlock();

    const ListenerSessionOptions options;

    // The socket writes of the send loop, with the memory of their handlers. Last, so that the fields every
    // pass reads sit together near the session's start.
    ChunkWriter writer;
};
