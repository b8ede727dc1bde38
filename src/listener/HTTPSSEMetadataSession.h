#pragma once

// The session of one metadata subscriber, which gets a mount's metadata changes as they happen.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/HTTPSession.h"
#include "listener/SubscriptionShare.h"
#include "stream/MetadataSubscriberHandOver.h"
#include "Timings.h"

class HTTPSourceSession;
class SourceMetadataMap;

// What a metadata subscriber is made with besides its connection; the defaults are the server's, tests
// pass smaller ones.
struct MetadataSubscriberOptions {
    // The kernel send buffer that start() gives the socket; 0: the stream listeners' size.
    int sendBuffer = 0;
    // A write that takes no byte for this long closes the subscriber; zero: the server's timer.
    std::chrono::steady_clock::duration noProgressTimeout{};
};

// A metadata subscriber of one mount: Server-Sent Events (current metadata at once, one event per change,
// a comment after 25 quiet seconds), or one JSON document for a client that did not ask for events.
// Runs on its own strand on the accepting server's io_context; events from other threads are queued for
// it, and whatever waits goes out in one write once the previous one has completed. A subscriber far
// behind skips the oldest events; one whose socket takes no byte for the no-progress time is closed.
class HTTPSSEMetadataSession : public HTTPSession, public MetadataSubscriber {
  public:
    // An event text, made once and shared by every subscriber it goes to.
    using EventText = std::shared_ptr<const std::string>;

    using Options = MetadataSubscriberOptions;

    HTTPSSEMetadataSession(tls_socket_t&& socket, HTTPStreamingServer* server, std::shared_ptr<HTTPSourceSession> source,
                           Request&& request, std::string clientAddress, Options options = {});
    ~HTTPSSEMetadataSession() override;

    void start() override;
    bool close() override;

    // Queues a ready event text; never blocks. Ignored once the subscriber is closed.
    void sendMetadata(const std::string& event);
    void sendMetadata(EventText event) override;
    // Sends the event of the source's current metadata.
    void sendMetadata();
    // Closes the subscriber; only the call that closed it detaches (and, if asked, leaves the source's map).
    bool closeSubscription(bool removeFromSource);
    // The mount's source is away: the subscriber lets it go, keeps its keepalives going and closes at
    // closeAt unless a source adopts it first. Posts to the subscriber's strand; callable from any thread.
    void waitForSource(std::chrono::steady_clock::time_point closeAt);
    // The mount's next source: its events follow, starting with its current metadata. Posts likewise.
    void attachToSource(std::shared_ptr<HTTPSourceSession> next);

    // The last event the subscriber took (sent, in flight or waiting).
    const std::string* lastEventForTest() const {
        std::lock_guard lock(queueMutex);
        return lastEvent.get();
    }

    // The client address's share this subscriber holds until it closes; given before the subscriber is
    // started or registered anywhere.
    void keepAddressShare(std::unique_ptr<SubscriptionShare> share) { addressShare = std::move(share); }

    // The key of this subscriber in its source's map.
    uint64_t getSubscriberId() const override { return subscriberId; }

    // Events that wait for the socket at most: a subscriber further behind skips the oldest of them (the
    // newest always stays). A subscriber held up only briefly still gets every event.
    static constexpr std::size_t queueLimit = 64;
    static constexpr std::size_t queueByteLimit = 256 * 1024;
    // Bytes a peer may send after its request before it is let go.
    static constexpr std::size_t maxPeerBytes = 16 * 1024;

  private:
    enum class WriteKind { Head, Answer, Event };

    void sendEventStreamOKResponse();
    void sendMetadataJSONResponse();
    // Queues an event from any thread; true when the caller is to post takeQueued.
    bool enqueue(EventText event);
    void takeQueued();
    void writeQueued();
    void startWrite(std::vector<EventText> texts, WriteKind kind);
    void writeSome();
    void onWritten(const boost::system::error_code& error, std::size_t bytes);
    void armProgressTimer();
    void onProgressTimer(const boost::system::error_code& error);
    void scheduleKeepalive();
    void sendKeepalive(const boost::system::error_code& error);
    void detachFromSource(bool removeFromSource);
    // A read kept pending while the stream runs: it completes when the peer hangs up, so the subscriber
    // closes then rather than at the next write that fails. What a peer sends is read and dropped.
    void watchForHangUp();
    void onPeerRead(const boost::system::error_code& error, std::size_t bytes);
    void onAwayTimer(const boost::system::error_code& error);
    std::shared_ptr<HTTPSSEMetadataSession> self();

    const uint64_t subscriberId;
    // Given back by the call that closes the subscriber.
    std::unique_ptr<SubscriptionShare> addressShare;
    // Kernel send buffer that start() gives the socket.
    const int sendBuffer;
    // A write that takes no byte for this long closes the subscriber.
    const std::chrono::steady_clock::duration noProgressTimeout;

    boost::asio::io_context::strand subscriberStrand;
    std::shared_ptr<HTTPSourceSession> source;
    boost::asio::steady_timer keepaliveTimer;
    boost::asio::steady_timer progressTimer;
    // Runs while the mount has no source: the subscriber closes when it fires.
    boost::asio::steady_timer awayTimer;

    // Events handed over by the source's thread, oldest first, that no write has taken yet.
    mutable std::mutex queueMutex;
    std::deque<EventText> queue;
    std::size_t queueBytes = 0;
    bool takePosted = false;
    // The last event queued: an event that repeats it (the current metadata sent at the start, then the
    // same change arriving from the source) is not sent twice.
    EventText lastEvent;

    // The rest is touched only on the session's strand: the texts of the write in flight, written as one.
    std::vector<EventText> inFlight;
    std::size_t inFlightIndex = 0;
    std::size_t inFlightOffset = 0;
    std::vector<boost::asio::const_buffer> gather;
    WriteKind inFlightKind = WriteKind::Event;
    bool writing = false;
    bool streaming = false;
    std::array<char, 512> peerBytes{};
    std::size_t peerBytesRead = 0;
    // Moved on by every write that takes bytes; the pending wait notices when it fires.
    std::chrono::steady_clock::time_point progressDeadline;
    bool progressWaitPending = false;
};
