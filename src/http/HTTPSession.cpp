// The base of long-lived client connections: start, inactivity timer, close, and the error and source
// responses they share.

#include "http/HTTPSession.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include "ServerConfig.h"
#include "http/HTTPStreamingServer.h"
#include "http/OpenSessionRecords.h"
#include "http/PollScheduler.h"
#include "logger.h"
#include "Timings.h"

namespace {

boost::asio::ip::tcp::endpoint peerOf(const tls_socket_t& socket) {
    const auto* layer = socket.lowest_layer();
    if (layer != nullptr && layer->is_open()) {
        boost::system::error_code error;
        auto endpoint = layer->remote_endpoint(error);
        if (!error) {
            return endpoint;
        }
    }
    return {boost::asio::ip::address_v4::any(), 0};
}

} // namespace

HTTPSession::HTTPSession(tls_socket_t&& socketIn, HTTPStreamingServer* serverIn, Request&& requestIn,
                         std::string&& remoteAddressIn)
    : HTTPResponder<HTTPSession>(std::move(requestIn)),
      serverHold(serverIn->weak_from_this().lock()),
      strand(&serverIn->strand),
      socket(std::move(socketIn)),
      timeoutTimer(serverIn->ioContext),
      server(serverIn),
      remoteEndpoint(peerOf(socket)),
      startTime(std::chrono::steady_clock::now()),
      connectTime(std::chrono::system_clock::now()),
      remoteAddress(std::move(remoteAddressIn)) {
    // A session answers its own head from scratch and never serves a second request.
    request.keepAlive = false;
    request.headRequest = false;
    request.statusCode = 0;
    request.bodyBytes = 0;
    OpenSessionRecords::enter(*this);
}

HTTPSession::~HTTPSession() { OpenSessionRecords::leave(*this); }

void HTTPSession::postClose() {
    auto self = shared_from_this();
    boost::asio::post(*strand, [self] { self->close(); });
}

void HTTPSession::start() {
    deadline = std::chrono::steady_clock::now() + tavl::timings().sessionInactivity;
    armTimer(deadline);
}

void HTTPSession::onClosed(const std::string&, const std::string&, int, uint64_t, const std::string&, float,
                           const std::string&) {}

bool HTTPSession::close() {
    if (closed.exchange(true)) {
        return false;
    }
    auto self = shared_from_this();
    boost::asio::dispatch(*strand, [self] { self->closeSocket(); });

    const std::string referer(headerOrDash(request, "referer"));
    const std::string userAgent(headerOrDash(request, "user-agent"));
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startTime);
    const auto seconds = static_cast<float>(age.count());
    // A stop signal may have written the line already.
    if (OpenSessionRecords::leave(*this)) {
        writeAccessLog(remoteAddress, request.requestLine, request.statusCode, static_cast<int64_t>(bytesSent),
                       referer, userAgent, seconds);
    }
    onClosed(remoteAddress, request.requestLine, request.statusCode, bytesSent, referer, seconds, userAgent);
    return true;
}

void HTTPSession::closeSocket() {
    timeoutTimer.cancel();
    if (auto* layer = socket.lowest_layer(); layer != nullptr && layer->is_open()) {
        boost::system::error_code ignored;
        layer->close(ignored);
    }
}

void HTTPSession::onTimeout(const boost::system::error_code& error) {
    if (error || closed) {
        return;
    }
    // The deadline moved on while the wait was pending: wait for the rest.
    if (std::chrono::steady_clock::now() < deadline) {
        armTimer(deadline);
        return;
    }
    timerPending = false;
    close();
}

void HTTPSession::armTimer(std::chrono::steady_clock::time_point when) {
    // On the poll ticks' grid (at most one slot late), the deadline's expiry shares a tick's wake-up.
    timeoutTimer.expires_at(PollScheduler::onSlotGrid(when));
    timerPending = true;
    auto self = shared_from_this();
    timeoutTimer.async_wait(boost::asio::bind_executor(
        *strand, [self](const boost::system::error_code& error) { self->onTimeout(error); }));
}

void HTTPSession::extendTimeout(std::chrono::steady_clock::duration span) {
    // A session whose deadline already fired, or that never armed one, stays without one.
    if (!timerPending) {
        return;
    }
    deadline = std::chrono::steady_clock::now() + span;
    // Only an earlier deadline needs the timer itself moved.
    if (PollScheduler::onSlotGrid(deadline) < timeoutTimer.expiry()) {
        armTimer(deadline);
    }
}

void HTTPSession::handleError(const boost::system::error_code&) {
    close();
}

void HTTPSession::finishResponse() {
    close();
}

void HTTPSession::sendSourceOKResponse(const std::vector<std::string>& extraHeaders) {
    request.statusCode = 200;
    // Encoders that ask for "100 Continue" wait for it before they send audio, over HTTP/1.0 as well.
    const auto expect = request.headers.find("expect");
    if (expect != request.headers.end() && boost::algorithm::iequals(expect->second, "100-continue")) {
        writeBuffer = "HTTP/1.1 100 Continue\r\n\r\n";
        writeThenCallback(writeBuffer, [this] {
            writeBuffer = "HTTP/1.1 200 OK\r\n\r\n";
            writeThenCallback(writeBuffer, nullptr);
        });
        return;
    }
    writeResponseHeaders(200, "OK", std::string(), CONTENT_TYPE_NONE, 0, true, extraHeaders);
    request.statusCode = 200;
    // The answer carries the request's version: darkice takes nothing but "HTTP/1.0 200" after its
    // HTTP/1.0 SOURCE.
    if (request.httpVersion == "HTTP/1.0") {
        writeBuffer.replace(0, 8, "HTTP/1.0");
    }
    writeThenCallback(writeBuffer, nullptr);
}

void resolveClientAddress(const HeaderFields& headers, const boost::asio::ip::tcp::endpoint& peer,
                          std::string& out) {
    const std::string& realIpHeader = getConfig()->realIpHeader;
    if (!realIpHeader.empty()) {
        if (const auto it = headers.find(realIpHeader); it != headers.end()) {
            // In a list the rightmost item is the one the nearest proxy appended; the items before it are
            // whatever the client chose to send.
            std::string value = it->second;
            if (const auto comma = value.rfind(','); comma != std::string::npos) {
                value.erase(0, comma + 1);
            }
            boost::algorithm::trim(value);
            // Only a value that is an IP address replaces the peer's address.
            boost::system::error_code error;
            boost::asio::ip::make_address(value, error);
            if (!error) {
                out = value;
                return;
            }
        }
    }
    const auto address = peer.address();
    if (!address.is_v4()) {
        out = address.to_string();
        return;
    }
    // The dotted quad, as the system's formatting writes it, without a formatted print per request.
    out.clear();
    for (const unsigned char part : address.to_v4().to_bytes()) {
        if (!out.empty()) {
            out += '.';
        }
        if (part >= 100) {
            out += static_cast<char>('0' + part / 100);
        }
        if (part >= 10) {
            out += static_cast<char>('0' + part / 10 % 10);
        }
        out += static_cast<char>('0' + part % 10);
    }
}
