#include "http/TLSSession.h"

#include "http/HTTPStreamingServer.h"
#include "logger.h"
#include "routing/HTTPSessionFactory.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <chrono>
#include <utility>

namespace {

constexpr std::chrono::seconds HANDSHAKE_DEADLINE{5};

} // namespace

TLSSession::TLSSession(boost::asio::ip::tcp::socket&& socketIn, boost::asio::io_context& ioContext,
                       std::shared_ptr<boost::asio::ssl::context> tlsContextIn,
                       boost::asio::io_context::strand& strandIn, HTTPStreamingServer* serverIn)
    : socket(std::move(socketIn), tlsContextIn), strand(&strandIn), deadlineTimer(ioContext),
      tlsContext(std::move(tlsContextIn)), server(serverIn) {}

void TLSSession::start() {
    using clock = std::chrono::steady_clock;
    const auto now = clock::now();
    const auto expiry = now > clock::time_point::max() - HANDSHAKE_DEADLINE ? clock::time_point::max()
                                                                            : now + HANDSHAKE_DEADLINE;
    // Setting the expiry cancels a wait that is still pending.
    deadlineTimer.expires_at(expiry);
    auto self = shared_from_this();
    deadlineTimer.async_wait(boost::asio::bind_executor(
        *strand, [self](const boost::system::error_code& error) { self->onDeadline(error); }));
    doHandshake();
}

void TLSSession::doHandshake() {
    auto self = shared_from_this();
    socket.sslStream->async_handshake(
        boost::asio::ssl::stream_base::server,
        boost::asio::bind_executor(
            *strand, [self](const boost::system::error_code& error) { self->onHandshake(error); }));
}

void TLSSession::onHandshake(const boost::system::error_code& error) {
    // A failed handshake is not logged; the pending deadline closes the socket.
    if (error) {
        return;
    }
    deadlineTimer.cancel();
    try {
        std::make_shared<HTTPSessionFactory>(std::move(socket), server, server->clientTLSContext)->start();
    } catch (const std::exception& e) {
        LOG(spdlog::level::err, "Failed to start connection: {}", e.what());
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
    // After a hand-over the socket belongs to the request handler and this stage holds no layer.
    const auto* layer = socket.lowest_layer();
    if (layer == nullptr || !layer->is_open()) {
        return;
    }
    boost::asio::dispatch(*strand, [self] {
        if (self->socket.lowest_layer() != nullptr) {
            boost::system::error_code ignored;
            self->socket.close(ignored);
        }
    });
}
