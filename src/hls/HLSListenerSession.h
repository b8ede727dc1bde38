#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "listener/HTTPListenerSession.h"

// An HLS player's listener record: a listener without a connection of its own, found again by the id
// in "lsid". It counts the player as a listener of its mount for as long as media-playlist requests
// keep coming (45 s after creation, 57 s after each request). Owned by the ListenerRegistry and its
// timer; its own work runs on the strand that made it. The playlist requests of other workers read the
// current source and the discontinuity state under `hlsMutex`.
class HLSListenerSession : public HTTPListenerSession {
  public:
    HLSListenerSession(tls_socket_t&& socket, boost::asio::io_context& ioContext,
                       boost::asio::io_context::strand& strand, HTTPStreamingServer* server,
                       std::shared_ptr<HTTPSourceSession> source, unsigned long icyMetadata, bool isHead,
                       const std::string& requestLine, const std::string& path,
                       std::map<std::string, std::string>&& requestHeaders, std::string&& clientAddress,
                       const std::string& queryString, uint64_t listenerId, int startMode);
    ~HLSListenerSession() override;

    // HTTPSession
    void start() override;
    // HTTPListenerSession
    void moveToMount(std::shared_ptr<HTTPSourceSession> destination) override;
    void computeBytesToFrameEnd() override;

    // From any thread. False when the listening-time limit has passed: the session is then closed and its
    // id remembered, so that the player is refused when it comes back.
    bool extendLifetime(unsigned seconds);
    bool isForMount(const std::string& mount) const;
    void getHLSPlaylist(std::string& out, int& refreshSeconds, const std::string& host, uint16_t port, bool tls);
    void setRemoteEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);
    // The local end of the request that made the session, for the listener_remove webhook.
    void setLocalEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);
    // Closes a session refused as a duplicate without touching the registered owner of its id.
    void closeDuplicate();

    // Whether the id belonged to a session closed at its listening-time limit (kept for an hour).
    static bool isExpiredListenerId(uint64_t listenerId);

    uint64_t getDiscontinuityCountForTest() const;

  private:
    std::shared_ptr<HLSListenerSession> hlsSelf();
    void onMove(const std::shared_ptr<HTTPSourceSession>& destination);
    static void rememberExpiredListenerId(uint64_t listenerId);

    mutable std::mutex hlsMutex;
    bool discontinuityPending = false;
    uint64_t discontinuityCount = 0;
    std::shared_ptr<HTTPSourceSession> pendingSource;
};
