// The server side of an accepted connection's TLS handshake, handed to the server's connection handler on
// success.

#include "http/TLSSession.h"

#include "http/HTTPStreamingServer.h"
#include "logger.h"
#include "Timings.h"

#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <chrono>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <utility>

namespace {

constexpr std::chrono::seconds TRIM_INTERVAL{5};

// TLS streams freed by handshakes that never finished, since the last trim.
std::atomic<uint64_t> unfinishedStreamsFreed{0};

void scheduleTrim(const std::shared_ptr<boost::asio::steady_timer>& timer) {
    timer->expires_after(TRIM_INTERVAL);
    timer->async_wait([timer](const boost::system::error_code& error) {
        if (error) {
            return;
        }
        if (unfinishedStreamsFreed.exchange(0) != 0) {
            ::malloc_trim(0);
        }
        scheduleTrim(timer);
    });
}

} // namespace

void startTLSMemoryTrim(boost::asio::io_context& ioContext) {
    scheduleTrim(std::make_shared<boost::asio::steady_timer>(ioContext));
}

TLSSession::TLSSession(boost::asio::ip::tcp::socket&& socketIn, boost::asio::io_context& ioContext,
                       std::shared_ptr<boost::asio::ssl::context> tlsContextIn,
                       boost::asio::io_context::strand& strandIn, HTTPStreamingServer* serverIn,
                       const boost::asio::ip::tcp::endpoint& peerIn)
    : tcpSocket(std::move(socketIn)), strand(&strandIn), deadlineTimer(ioContext),
      tlsContext(std::move(tlsContextIn)), server(serverIn), peer(peerIn),
      serverHold(serverIn->weak_from_this().lock()) {}

TLSSession::~TLSSession() {
    // A stream handed to the request handler was moved out; one still here never finished its handshake.
    if (socket && socket->sslStream) {
        ++unfinishedStreamsFreed;
    }
}

void TLSSession::start() {
    using clock = std::chrono::steady_clock;
    const auto now = clock::now();
    const auto handshakeDeadline = tavl::timings().tlsHandshake;
    const auto expiry = now > clock::time_point::max() - handshakeDeadline ? clock::time_point::max()
                                                                           : now + handshakeDeadline;
    // Setting the expiry cancels a wait that is still pending.
    deadlineTimer.expires_at(expiry);
    auto self = shared_from_this();
    deadlineTimer.async_wait(boost::asio::bind_executor(
        *strand, [self](const boost::system::error_code& error) { self->onDeadline(error); }));
    // First the record header, which tells the length of the whole first record.
    waitForClientBytes(5);
}

void TLSSession::waitForClientBytes(int bytes) {
    // Readiness is reported only once this many bytes are queued (or at end of stream), so a client that
    // trickles its hello does not wake this session for every byte.
    boost::system::error_code ignored;
    tcpSocket.set_option(boost::asio::socket_base::receive_low_watermark(bytes), ignored);
    auto self = shared_from_this();
    tcpSocket.async_wait(boost::asio::ip::tcp::socket::wait_read,
                         boost::asio::bind_executor(*strand, [self, bytes](const boost::system::error_code& error) {
                             self->onClientBytes(bytes, error);
                         }));
}

void TLSSession::onClientBytes(int wanted, const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted || closed) {
        return;
    }
    // A failed wait (the peer reset) is not logged; the connection goes at once.
    if (error) {
        close();
        return;
    }
    std::array<unsigned char, 5> header{};
    const ssize_t peeked = ::recv(tcpSocket.native_handle(), header.data(), header.size(), MSG_PEEK | MSG_DONTWAIT);
    if (peeked <= 0) {
        if (peeked < 0 && (errno == EAGAIN || errno == EINTR)) {
            waitForClientBytes(wanted);
            return;
        }
        close();
        return;
    }
    // A handshake record: wait for all of it. Anything else goes to the handshake, which refuses it.
    if (peeked == static_cast<ssize_t>(header.size()) && header[0] == 0x16) {
        const int length = 5 + ((header[3] << 8) | header[4]);
        if (length > wanted && length <= largestFirstRecord) {
            int queued = 0;
            if (::ioctl(tcpSocket.native_handle(), FIONREAD, &queued) == 0 && queued < length) {
                waitForClientBytes(length);
                return;
            }
        }
    } else if (peeked < static_cast<ssize_t>(header.size()) && wanted < static_cast<int>(header.size())) {
        waitForClientBytes(static_cast<int>(header.size()));
        return;
    }
    boost::system::error_code ignored;
    tcpSocket.set_option(boost::asio::socket_base::receive_low_watermark(1), ignored);
    socket.emplace(std::move(tcpSocket), tlsContext);
    doHandshake();
}

void TLSSession::doHandshake() {
    auto self = shared_from_this();
    socket->sslStream->async_handshake(
        boost::asio::ssl::stream_base::server,
        boost::asio::bind_executor(
            *strand, [self](const boost::system::error_code& error) { self->onHandshake(error); }));
}

void TLSSession::onHandshake(const boost::system::error_code& error) {
    // A failed handshake is not logged. Its connection goes at once rather than at the deadline, so that
    // a burst of clients speaking something else to this port holds no descriptors or TLS streams.
    if (error) {
        close();
        return;
    }
    deadlineTimer.cancel();
    try {
        server->handOverConnection(std::move(*socket), peer);
    } catch (const std::exception& e) {
        LOG(spdlog::level::err, "Failed to start connection: {}", escapeLogText(e.what()));
        close();
    }
}

void TLSSession::onDeadline(const boost::system::error_code& error) {
    if (error) {
        return;
    }
    if (std::chrono::steady_clock::now() < deadlineTimer.expiry()) {
        auto self = shared_from_this();
        deadlineTimer.async_wait(boost::asio::bind_executor(
            *strand, [self](const boost::system::error_code& waitError) { self->onDeadline(waitError); }));
        return;
    }
    close();
}

void TLSSession::close() {
    if (closed.exchange(true)) {
        return;
    }
    auto self = shared_from_this();
    boost::asio::dispatch(*strand, [self] {
        boost::system::error_code ignored;
        self->deadlineTimer.cancel();
        if (self->tcpSocket.is_open()) {
            self->tcpSocket.close(ignored);
        }
        // After a hand-over the socket belongs to the request handler and this stage holds no layer.
        if (self->socket && self->socket->lowest_layer() != nullptr && self->socket->lowest_layer()->is_open()) {
            self->socket->close(ignored);
        }
    });
}
