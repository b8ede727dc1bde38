#pragma once

// The TLS handshake of an accepted connection, before its requests are read.

#include "client/tls_socket.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>

class HTTPStreamingServer;

// The server side of the TLS handshake of one accepted connection, within 5 seconds; on success it hands
// the stream to an HTTPSessionFactory. The TLS stream (some 70 KB with its buffers) is only made once the
// client's first handshake record has arrived whole, so connections that stall before it cost little.
// Kept alive only by its pending handlers, which all run on the accepting server's strand.
class TLSSession : public std::enable_shared_from_this<TLSSession> {
  public:
    TLSSession(boost::asio::ip::tcp::socket&& socket, boost::asio::io_context& ioContext,
               std::shared_ptr<boost::asio::ssl::context> tlsContext, boost::asio::io_context::strand& strand,
               HTTPStreamingServer* server, const boost::asio::ip::tcp::endpoint& peer);

    ~TLSSession();

    // Arms the deadline and starts the handshake; called once, right after construction.
    void start();
    // Closes the TCP socket under the TLS stream, once; no close_notify is sent.
    void close();

    // Largest first record waited for; a longer one is left to the handshake to refuse.
    static constexpr int largestFirstRecord = 5 + 16384;

  private:
    // Waits until `bytes` bytes are queued on the socket (or it is closed), then runs onClientBytes.
    void waitForClientBytes(int bytes);
    void onClientBytes(int wanted, const boost::system::error_code& error);
    void doHandshake();
    void onHandshake(const boost::system::error_code& error);
    void onDeadline(const boost::system::error_code& error);

    boost::asio::ip::tcp::socket tcpSocket;
    std::optional<tls_socket_t> socket;
    boost::asio::io_context::strand* strand;
    boost::asio::steady_timer deadlineTimer;
    std::shared_ptr<boost::asio::ssl::context> tlsContext;
    HTTPStreamingServer* server;
    // The client's address as the accept gave it, handed on with the stream.
    boost::asio::ip::tcp::endpoint peer;
    // Keeps the accepting server alive until the handshake has ended.
    std::shared_ptr<HTTPStreamingServer> serverHold;
    std::atomic<bool> closed{false};
};

// Every 5 seconds on the given context: when handshakes ended unfinished since the last look, hands the
// memory their TLS streams freed back to the system (the allocator would otherwise keep it, some 80 KB per
// handshake that stalled after its hello). Started once, at start-up.
void startTLSMemoryTrim(boost::asio::io_context& ioContext);
