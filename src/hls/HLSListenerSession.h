#pragma once

// The listener record of an HLS player, which has no connection of its own to count it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "listener/HTTPListenerSession.h"

class SourceSegmenter;

// An HLS player's listener record: a listener without a connection of its own, found again by the id
// in "lsid". It counts the player as a listener of its mount for as long as media-playlist requests
// keep coming (45 s after creation, 57 s after each request). Owned by the ListenerRegistry and its
// timer; its own work runs on the strand that made it. The playlist requests of other workers read the
// current source and the discontinuity state under `hlsMutex`. One client address holds at most
// maxRecordsPerAddress records at a time; a record keeps only the request headers it reads.
class HLSListenerSession : public HTTPListenerSession {
  public:
    static constexpr std::size_t maxRecordsPerAddress = 64;

    // A record for the player at clientAddress, with a socket wrapper that has no TLS engine and no
    // descriptor, and only the user agent, referer and admission time limit of the request's headers.
    // Null when the address already holds maxRecordsPerAddress records.
    static std::shared_ptr<HLSListenerSession>
    create(HTTPStreamingServer* server, std::shared_ptr<HTTPSourceSession> source, const Request& request,
           const std::string& clientAddress);
    // Records the address holds now.
    static std::size_t recordsOfAddress(const std::string& clientAddress);

    HLSListenerSession(tls_socket_t&& socket, boost::asio::io_context& ioContext,
                       boost::asio::io_context::strand& strand, HTTPStreamingServer* server,
                       std::shared_ptr<HTTPSourceSession> source, unsigned long icyMetadata, bool isHead,
                       Request&& request, std::string&& clientAddress, StartMode startMode);
    ~HLSListenerSession() override;

    // HTTPSession
    void start() override;
    bool close() override;
    // HTTPListenerSession
    void moveToMount(std::shared_ptr<HTTPSourceSession> destination) override;
    void computeBytesToFrameEnd() override;

    // From any thread. False when the listening-time limit has passed: the session is then closed and its
    // id remembered, so that the player is refused when it comes back.
    bool extendLifetime(std::chrono::steady_clock::duration span);
    bool isForMount(const std::string& mount) const;
    // The playlist of the session's current source; when that is routeSource, from routeSegmenter (the
    // source's segmenter, already read by the caller).
    void getHLSPlaylist(std::string& out, int& refreshSeconds, const std::string& host, uint16_t port, bool tls,
                        const HTTPSourceSession& routeSource, const std::shared_ptr<SourceSegmenter>& routeSegmenter);
    void setRemoteEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);
    // The local end of the request that made the session, for the listener_remove webhook.
    void setLocalEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);
    // Closes a session refused as a duplicate without touching the registered owner of its id.
    void closeDuplicate();

    // Whether the id belonged to a session closed at its listening-time limit (kept for an hour).
    static bool isExpiredListenerId(uint64_t listenerId);


  private:
    std::shared_ptr<HLSListenerSession> hlsSelf();
    void onMove(const std::shared_ptr<HTTPSourceSession>& destination);
    static void rememberExpiredListenerId(uint64_t listenerId);
    void releaseAddressSlot();

    mutable std::mutex hlsMutex;
    bool discontinuityPending = false;
    uint64_t discontinuityCount = 0;
    std::shared_ptr<HTTPSourceSession> pendingSource;
    // The client address whose share this record counts against, until it is given back at close.
    std::optional<std::string> slotAddress;
};
