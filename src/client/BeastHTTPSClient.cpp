// The one-shot HTTPS client: server name and certificate checks, the CONNECT tunnel through a proxy,
// the TLS handshake and exchange.

#include "client/BeastHTTPSClient.h"

#include <utility>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "logger.h"

namespace http = boost::beast::http;
using namespace std::placeholders;

// The parameter has been moved into the base by the time tlsStream is built, so the stream reads
// the inherited tlsContext. It is dereferenced here and must not be null.
BeastHTTPSClient::BeastHTTPSClient(boost::asio::io_context& ioContextIn, boost::asio::io_context::strand& strandIn,
                                   std::shared_ptr<boost::asio::ssl::context> tlsContextIn)
    : BeastHTTPClient(ioContextIn, strandIn, std::move(tlsContextIn), Transport{"443", 11, false}),
      tlsStream(ioContextIn, *tlsContext) {}

// The overload taking an error code is used so that closing a socket already closed or broken
// cannot throw out of the destructor.
BeastHTTPSClient::~BeastHTTPSClient() {
    boost::system::error_code ignored;
    tlsStream.next_layer().close(ignored);
}

// The base hands out a pointer to itself, so it is cast back for binding this class's handlers.
// Each handler holds the result and so keeps the client alive until it has run. It needs an owning
// shared_ptr, hence no call from the constructor or destructor.
std::shared_ptr<BeastHTTPSClient> BeastHTTPSClient::self() {
    return std::dynamic_pointer_cast<BeastHTTPSClient>(shared_from_this());
}

// connectHost and connectPort say where the socket connects, target says whom the certificate must
// name; with a proxy the two differ. All TLS settings are made here, before any network step,
// because the handshake reads them.
void BeastHTTPSClient::startRequest(const OneShotUrl& target, const std::string& connectHost,
                                    const std::string& connectPort) {
    // OpenSSL returns 1 on success. On failure the reason is taken from its error queue, and the
    // request ends before anything is resolved or the deadline is started.
    if (SSL_set_tlsext_host_name(tlsStream.native_handle(), target.host.c_str()) != 1) {
        const boost::system::error_code ec(static_cast<int>(::ERR_get_error()),
                                           boost::asio::error::get_ssl_category());
        LOG(spdlog::level::err, "Failed to set SNI: {}", ec.message());
        postEarlyError();
        return;
    }
    // The name checked is the URL's host even inside a tunnel, so the proxy cannot answer with a
    // certificate of its own name.
    tlsStream.set_verify_callback(boost::asio::ssl::host_name_verification(target.host));

    if (useProxyFor(requestProxy, target.host)) {
        connectReq.method(http::verb::connect);
        // CONNECT takes host and port instead of a path, for example example.org:443, so the port
        // is asked for even when it is the default one. A target set here is also what onResolve
        // later tests to choose the proxy path.
        connectReq.target(authorityText(target.host, target.port, true));
        // Beast writes the version as major times ten plus minor: 11 is HTTP/1.1.
        connectReq.version(11);
        const std::string credentials = proxyAuthorizationValue(requestProxy);
        if (!credentials.empty()) {
            connectReq.set(http::field::proxy_authorization, credentials);
        }
    }

    resolver.async_resolve(connectHost, connectPort,
                           boost::asio::bind_executor(strand, std::bind(&BeastHTTPSClient::onResolve, self(), _1, _2)));
    startDeadline();
}

void BeastHTTPSClient::onResolve(boost::system::error_code ec, boost::asio::ip::tcp::resolver::results_type results) {
    if (ec) {
        fail("resolve", ec);
        return;
    }
    if (done) {
        return;
    }
    // An empty target means startRequest prepared no CONNECT, so the connected socket goes
    // straight to the handshake. Otherwise the proxy has to open the tunnel first. Both branches
    // try the resolved addresses in turn until one connects.
    if (!connectReq.target().empty()) {
        boost::asio::async_connect(
            tlsStream.next_layer(), results,
            boost::asio::bind_executor(strand, std::bind(&BeastHTTPSClient::onProxyConnect, self(), _1, _2)));
    } else {
        boost::asio::async_connect(
            tlsStream.next_layer(), results,
            boost::asio::bind_executor(strand, std::bind(&BeastHTTPSClient::onConnect, self(), _1, _2)));
    }
}

void BeastHTTPSClient::onConnect(boost::system::error_code ec, const boost::asio::ip::tcp::endpoint& /*endpoint*/) {
    if (ec) {
        fail("connect", ec);
        return;
    }
    // The request may have ended while this connect was under way; a success that comes too late
    // must not start another step. The same test guards the later handlers.
    if (done) {
        return;
    }
    startHandshake();
}

// Both paths meet here: directly after connecting, or once the proxy has accepted the tunnel. From
// this point the bytes on the socket belong to the TLS session.
void BeastHTTPSClient::startHandshake() {
    boost::system::error_code ignored;
    // Small handshake and request records go out at once instead of waiting for earlier ones to be
    // acknowledged. It only affects speed, so an error is ignored.
    tlsStream.next_layer().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    tlsStream.async_handshake(boost::asio::ssl::stream_base::client,
                              boost::asio::bind_executor(strand, std::bind(&BeastHTTPSClient::onHandshake, self(), _1)));
}

void BeastHTTPSClient::onProxyConnect(boost::system::error_code ec,
                                      const boost::asio::ip::tcp::endpoint& /*endpoint*/) {
    if (ec) {
        LOG(spdlog::level::err, "HTTP proxy connection failed: {}", ec.message());
        fail("proxy_connect", ec);
        return;
    }
    if (done) {
        return;
    }
    boost::system::error_code ignored;
    tlsStream.next_layer().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    // Sent on the raw socket below the TLS stream, since the proxy reads CONNECT in clear.
    // connectReq is a member because the write refers to it until onProxyWrite runs.
    http::async_write(tlsStream.next_layer(), connectReq,
                      boost::asio::bind_executor(strand, std::bind(&BeastHTTPSClient::onProxyWrite, self(), _1, _2)));
}

void BeastHTTPSClient::onProxyWrite(boost::system::error_code ec, std::size_t /*bytes*/) {
    if (ec) {
        fail("write", ec);
        return;
    }
    if (done) {
        return;
    }
    // Reads until the blank line that ends the proxy's head. The text collects in the member
    // proxyAnswer, which must stay in place until the read completes.
    boost::asio::async_read_until(
        tlsStream.next_layer(), boost::asio::dynamic_buffer(proxyAnswer), "\r\n\r\n",
        bindHandlerMemory(handlerMemory, boost::asio::bind_executor(
                                             strand, std::bind(&BeastHTTPSClient::onProxyRead, self(), _1, _2))));
}

void BeastHTTPSClient::onProxyRead(boost::system::error_code ec, std::size_t bytes) {
    if (done) {
        if (ec) {
            fail("read", ec);
        }
        return;
    }
    // On success bytes counts up to and including the blank line, while the string may hold more,
    // so it is cut there. After an error whatever arrived is examined, so that a proxy that
    // refuses and hangs up early still has its status logged.
    const std::string answer = ec ? proxyAnswer : proxyAnswer.substr(0, bytes);
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // Splits at single spaces over the whole head, not just its first line. "HTTP/1.1 200
    // Connection established" gives "HTTP/1.1", "200", "Connection" and the rest, and only the
    // first three pieces are used.
    for (;;) {
        const std::size_t space = answer.find(' ', start);
        if (space == std::string::npos) {
            pieces.push_back(answer.substr(start));
            break;
        }
        pieces.push_back(answer.substr(start, space - start));
        start = space + 1;
    }
    // An answer with fewer than two spaces has no complete status line; an empty answer gives one
    // empty piece and ends here too.
    if (pieces.size() < 3) {
        LOG(spdlog::level::err, "Malformed HTTP proxy server response received: {}", escapeLogText(answer));
        fail("proxy_read", ec);
        shutdown();
        return;
    }
    if (pieces[1] != "200") {
        LOG(spdlog::level::err, "Bad HTTP proxy server response: {} {} {}", escapeLogText(pieces[0]),
            escapeLogText(pieces[1]), escapeLogText(pieces[2]));
        fail("proxy_read", ec);
        shutdown();
        return;
    }
    // Tested last, so that a refusal is reported by its status first. A 200 whose head was cut off
    // still ends the request.
    if (ec) {
        fail("read", ec);
        shutdown();
        return;
    }
    startHandshake();
}

void BeastHTTPSClient::onHandshake(boost::system::error_code ec) {
    if (ec) {
        fail("handshake", ec);
        return;
    }
    if (done) {
        return;
    }
    // The request is written through tlsStream, so the proxy, if there is one, sees only encrypted
    // bytes.
    http::async_write(tlsStream, req,
                      boost::asio::bind_executor(strand, std::bind(&BeastHTTPSClient::onWrite, self(), _1, _2)));
}

void BeastHTTPSClient::onWrite(boost::system::error_code ec, std::size_t /*bytes*/) {
    if (ec) {
        fail("write", ec);
        return;
    }
    if (done) {
        return;
    }
    // The parser's defaults bound a response: 8192 header bytes and 8 MiB of body.
    http::async_read(tlsStream, buffer, res,
                     boost::asio::bind_executor(strand, std::bind(&BeastHTTPSClient::onRead, self(), _1, _2)));
}

void BeastHTTPSClient::onRead(boost::system::error_code ec, std::size_t /*bytes*/) {
    // Only adds a log line for an oversized response; the error then takes the same path as every
    // other read error.
    if (ec == http::error::buffer_overflow) {
        LOG(spdlog::level::warn, "HTTP buffer limit exceeded!");
    }
    if (ec) {
        fail("read", ec);
        shutdown();
        return;
    }
    if (done) {
        return;
    }
    // The response is handed over before the connection is taken down, so the caller does not wait
    // for the TLS close.
    deliverResponse();
    shutdown();
}

void BeastHTTPSClient::shutdown() {
    if (tlsStream.next_layer().is_open()) {
        // The handler does nothing but hold the client, because the stream must exist until the
        // shutdown operation has completed.
        tlsStream.async_shutdown(boost::asio::bind_executor(
            strand, [keep = self()](boost::system::error_code /*ec*/) { (void)keep; }));
        boost::system::error_code ignored;
        // Ends the operations still pending on the socket, the shutdown's wait for the peer
        // included, so a silent server cannot delay the close.
        tlsStream.next_layer().cancel(ignored);
    }
    close();
}

void BeastHTTPSClient::closeConnection() {
    boost::system::error_code ignored;
    tlsStream.next_layer().close(ignored);
}
