#pragma once

// The common base of long-lived client connections: the socket, the inactivity deadline, the close
// and the access-log line.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "client/tls_socket.h"
#include "http/HeaderFields.h"
#include "http/HTTPResponder.h"

class HTTPStreamingServer;

// Base of every long-lived client connection (sources, listeners, subscribers). Owned by shared_ptr;
// every pending handler holds one. All handlers run on the accepting server's strand; other threads end a
// session only through postClose.
class HTTPSession : public std::enable_shared_from_this<HTTPSession>, public HTTPResponder<HTTPSession> {
public:
    // Takes the request that the connection carried; the session answers it with "Connection: close".
    HTTPSession(tls_socket_t&& socket, HTTPStreamingServer* server, Request&& request, std::string&& remoteAddress);
    virtual ~HTTPSession();

    virtual void postClose();
    // Arms the 15-second inactivity deadline; overrides call it first.
    virtual void start();
    // Runs once, from the close that closed the session, after its access-log line.
    virtual void onClosed(const std::string& clientAddress, const std::string& requestLine, int status,
                          uint64_t bytesSent, const std::string& referer, float seconds,
                          const std::string& userAgent);
    // True only for the call that closed the session.
    virtual bool close();

    void onTimeout(const boost::system::error_code& error);
    void extendTimeout(std::chrono::steady_clock::duration span);
    void handleError(const boost::system::error_code& error);
    void finishResponse();
    void sendSourceOKResponse(const std::vector<std::string>& extraHeaders);

    // The accepting server, kept alive while the session runs (a reload may remove its listen socket
    // meanwhile); released after everything else the session holds.
    std::shared_ptr<HTTPStreamingServer> serverHold;
    std::atomic<bool> closed{false};
    boost::asio::io_context::strand* strand;
    tls_socket_t socket;
    boost::asio::steady_timer timeoutTimer;
    HTTPStreamingServer* server;
    boost::asio::ip::tcp::endpoint remoteEndpoint;
    // requestLine and path are those of request (HTTPResponder).
    uint64_t bytesSent = 0;
    std::chrono::steady_clock::time_point startTime;
    std::chrono::system_clock::time_point connectTime;
    std::string remoteAddress;

private:
    void armTimer(std::chrono::steady_clock::time_point when);
    void closeSocket();

    // The inactivity deadline. Moving it later only updates this value; the pending wait notices when it
    // fires and waits again for the rest, so a session that sends often does not re-arm a timer each time.
    std::chrono::steady_clock::time_point deadline;
    bool timerPending = false;
};

// The client address of a request: the configured real-ip header's value (of a list, its rightmost item)
// when it holds an IP address, else the peer's address.
void resolveClientAddress(const HeaderFields& headers, const boost::asio::ip::tcp::endpoint& peer,
                          std::string& out);
