#include "routing/HTTPSessionFactory.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/read_until.hpp>

#include "ServerConfig.h"
#include "http/HTTPSession.h"
#include "http/HTTPStreamingServer.h"
#include "logger.h"

namespace {

constexpr auto REQUEST_DEADLINE = std::chrono::seconds(15);

std::string headerOrDash(const std::map<std::string, std::string>& headers, const char* name) {
    const auto it = headers.find(name);
    return it != headers.end() ? it->second : "-";
}

} // namespace

HTTPSessionFactory::HTTPSessionFactory(tls_socket_t&& socketIn, HTTPStreamingServer* serverIn,
                                       const std::shared_ptr<boost::asio::ssl::context>& clientTLSContextIn)
    : socket(std::move(socketIn)),
      server(serverIn),
      strand(&serverIn->strand),
      clientTLSContext(clientTLSContextIn),
      requestTimer(serverIn->ioContext),
      requestBuffer(static_cast<std::size_t>(std::max(getConfig()->maxHttpHeaderSize, 1024))) {}

void HTTPSessionFactory::start() {
    readRequest();
}

void HTTPSessionFactory::readRequest() {
    auto self = shared_from_this();
    requestTimer.expires_after(REQUEST_DEADLINE);
    requestTimer.async_wait(boost::asio::bind_executor(
        *strand, [self](const boost::system::error_code& error) { self->onDeadline(error); }));
    boost::asio::async_read_until(
        socket, requestBuffer, "\r\n\r\n",
        boost::asio::bind_executor(*strand, [self](const boost::system::error_code& error, std::size_t bytes) {
            self->onRequestRead(error, bytes);
        }));
}

void HTTPSessionFactory::onDeadline(const boost::system::error_code& error) {
    if (error || closed) {
        return;
    }
    close();
}

void HTTPSessionFactory::onRequestRead(const boost::system::error_code& error, std::size_t bytes) {
    requestTimer.cancel();
    if (error || closed) {
        close();
        return;
    }
    const auto data = requestBuffer.data();
    const std::string head(boost::asio::buffers_begin(data), boost::asio::buffers_begin(data) + bytes);
    requestBuffer.consume(bytes);

    const auto lineEnd = head.find("\r\n");
    requestLine = head.substr(0, lineEnd);
    boost::algorithm::trim(requestLine);
    requestHeaders.clear();
    parseHeaderBlock(head.substr(lineEnd + 2), requestHeaders);

    const auto firstSpace = requestLine.find(' ');
    const auto secondSpace = requestLine.find(' ', firstSpace == std::string::npos ? 0 : firstSpace + 1);
    path = firstSpace == std::string::npos ? std::string("/")
                                           : requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    path = path.substr(0, path.find('?'));

    boost::asio::ip::tcp::endpoint peer;
    if (auto* layer = socket.lowest_layer()) {
        boost::system::error_code peerError;
        peer = layer->remote_endpoint(peerError);
    }
    resolveClientAddress(requestHeaders, peer, clientAddress);

    // Until the request routing exists, every request is answered the same way.
    keepAlive = false;
    sendStringResponse(404, "Not Found", "Not Found", CONTENT_TYPE_TEXT, 0, {});
}

void HTTPSessionFactory::handleError(const boost::system::error_code&) {
    close();
}

void HTTPSessionFactory::finishResponse() {
    writeAccessLog(clientAddress, requestLine, statusCode, static_cast<int64_t>(bodyBytes),
                   headerOrDash(requestHeaders, "referer"), headerOrDash(requestHeaders, "user-agent"), 0.0F);
    close();
}

void HTTPSessionFactory::close() {
    if (closed) {
        return;
    }
    closed = true;
    requestTimer.cancel();
    boost::system::error_code ignored;
    if (socket.lowest_layer() != nullptr) {
        socket.close(ignored);
    }
}
