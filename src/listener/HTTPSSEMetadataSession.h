#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/HTTPSession.h"

class HTTPSourceSession;
class SourceMetadataMap;

// A metadata subscriber of one mount: Server-Sent Events (current metadata at once, one event per change,
// a comment after 25 quiet seconds), or one JSON document for a client that did not ask for events.
// Runs on its own strand on the accepting server's io_context; events from other threads are posted to
// it and written one at a time. A subscriber that stops reading is dropped once its backlog is full.
class HTTPSSEMetadataSession : public HTTPSession {
  public:
    HTTPSSEMetadataSession(tls_socket_t&& socket, HTTPStreamingServer* server, std::shared_ptr<HTTPSourceSession> source,
                           const std::string& path, std::map<std::string, std::string> requestHeaders,
                           std::string clientAddress, std::string requestLine);
    ~HTTPSSEMetadataSession() override;

    void start() override;
    bool close() override;

    // Queues a ready event text; never blocks. Ignored once the subscriber is closed.
    void sendMetadata(const std::string& event);
    // Builds and sends the event of the source's current metadata.
    void sendMetadata();
    // Closes the subscriber; only the call that closed it detaches (and, if asked, leaves the source's map).
    bool closeSubscription(bool removeFromSource);

    const uint64_t subscriberId;

    // Events waiting behind the write in flight at which a subscriber counts as gone.
    static constexpr std::size_t backlogLimit = 256;

  private:
    void sendEventStreamOKResponse();
    void sendMetadataJSONResponse();
    void queueWrite(std::string text);
    void writeNext();
    void scheduleKeepalive();
    void sendKeepalive(const boost::system::error_code& error);
    void detachFromSource(bool removeFromSource);
    std::shared_ptr<HTTPSSEMetadataSession> self();

    boost::asio::io_context::strand subscriberStrand;
    std::shared_ptr<HTTPSourceSession> source;
    boost::asio::steady_timer keepaliveTimer;
    // The last event queued: an event that repeats it (the current metadata sent at the start, then the
    // same change arriving from the source) is not sent twice.
    std::string lastEvent;
    // Events waiting behind the write in flight; touched only on the session's strand.
    std::deque<std::string> pending;
    std::string inFlight;
    bool writing = false;
    bool streaming = false;
};

// "data: {json}\nid: {hash of json}\n\n".
std::string formatSSEEvent(const std::string& json);
// {"metadata": song, "metadata_ext": {entries of the map}}, compact.
std::string buildMetadataEventJSON(const std::string& song, const std::shared_ptr<SourceMetadataMap>& metadata);
