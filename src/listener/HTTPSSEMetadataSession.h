#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/HTTPSession.h"

class HTTPSourceSession;
class SourceMetadataMap;

// A metadata subscriber of one mount: Server-Sent Events (current metadata at once, one event per change,
// a comment after 25 quiet seconds), or one JSON document for a client that did not ask for events.
// Runs on its own strand on the accepting server's io_context; events from other threads are handed to
// it and written one at a time. A subscriber that falls behind skips to the newest event; one whose socket
// takes no byte for the no-progress time is closed.
class HTTPSSEMetadataSession : public HTTPSession {
  public:
    // An event text, made once and shared by every subscriber it goes to.
    using EventText = std::shared_ptr<const std::string>;

    HTTPSSEMetadataSession(tls_socket_t&& socket, HTTPStreamingServer* server, std::shared_ptr<HTTPSourceSession> source,
                           const std::string& path, std::map<std::string, std::string> requestHeaders,
                           std::string clientAddress, std::string requestLine);
    ~HTTPSSEMetadataSession() override;

    void start() override;
    bool close() override;

    // Queues a ready event text; never blocks. Ignored once the subscriber is closed.
    void sendMetadata(const std::string& event);
    void sendMetadata(EventText event);
    // Sends the event of the source's current metadata.
    void sendMetadata();
    // Closes the subscriber; only the call that closed it detaches (and, if asked, leaves the source's map).
    bool closeSubscription(bool removeFromSource);

    // The last event the subscriber took (sent, in flight or waiting); read on the worker's thread.
    const std::string* lastEventForTest() const { return lastEvent.get(); }

    const uint64_t subscriberId;

    // Kernel send buffer that start() gives the socket: the stream listeners' size (tests set a small one).
    int sendBuffer;
    // A write that takes no byte for this long closes the subscriber (tests shorten it).
    std::chrono::steady_clock::duration noProgressTimeout = std::chrono::seconds(15);

  private:
    enum class WriteKind { Head, Answer, Event };

    void sendEventStreamOKResponse();
    void sendMetadataJSONResponse();
    void takeIncoming();
    void queueEvent(EventText event);
    void startWrite(EventText text, WriteKind kind);
    void writeSome();
    void onWritten(const boost::system::error_code& error, std::size_t bytes);
    void armProgressTimer();
    void onProgressTimer(const boost::system::error_code& error);
    void scheduleKeepalive();
    void sendKeepalive(const boost::system::error_code& error);
    void detachFromSource(bool removeFromSource);
    std::shared_ptr<HTTPSSEMetadataSession> self();

    boost::asio::io_context::strand subscriberStrand;
    std::shared_ptr<HTTPSourceSession> source;
    boost::asio::steady_timer keepaliveTimer;
    boost::asio::steady_timer progressTimer;

    // The newest event handed over from another thread and not yet taken on the strand: a burst of
    // changes costs one hand-off, and only its last event is kept.
    std::mutex incomingMutex;
    EventText incoming;
    bool takePosted = false;

    // The rest is touched only on the session's strand.
    // The last event taken: an event that repeats it (the current metadata sent at the start, then the
    // same change arriving from the source) is not sent twice.
    EventText lastEvent;
    // The newest event waiting behind the write in flight; a newer one replaces it.
    EventText pendingEvent;
    EventText inFlight;
    std::size_t inFlightOffset = 0;
    WriteKind inFlightKind = WriteKind::Event;
    bool writing = false;
    bool streaming = false;
    // Moved on by every write that takes bytes; the pending wait notices when it fires.
    std::chrono::steady_clock::time_point progressDeadline;
    bool progressWaitPending = false;
};

// "data: {json}\nid: {hash of json}\n\n".
std::string formatSSEEvent(const std::string& json);
// {"metadata": song, "metadata_ext": {entries of the map}}, compact.
std::string buildMetadataEventJSON(const std::string& song, const std::shared_ptr<SourceMetadataMap>& metadata);
