// The one-shot HTTP client: the request built from the URL and form, the plain TCP exchange, the
// deadline, and the single callback per request.

#include "client/BeastHTTPClient.h"

#include <exception>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "logger.h"
#include "Timings.h"

namespace http = boost::beast::http;
using namespace std::placeholders;

// Delegates with the plain-HTTP settings: port 80 when the URL names none, version 10, which Beast
// reads as HTTP/1.0, and an absolute target when a proxy is used.
BeastHTTPClient::BeastHTTPClient(boost::asio::io_context& ioContextIn, boost::asio::io_context::strand& strandIn,
                                 std::shared_ptr<boost::asio::ssl::context> tlsContextIn)
    : BeastHTTPClient(ioContextIn, strandIn, std::move(tlsContextIn), Transport{"80", 10, true}) {}

// Transport is copied, but its defaultPort is only a pointer, so the text it points to must
// outlive the client; a string literal does.
BeastHTTPClient::BeastHTTPClient(boost::asio::io_context& ioContextIn, boost::asio::io_context::strand& strandIn,
                                 std::shared_ptr<boost::asio::ssl::context> tlsContextIn, Transport transportIn)
    : resolver(ioContextIn),
      ioContext(ioContextIn),
      strand(strandIn),
      stream(ioContextIn),
      tlsContext(std::move(tlsContextIn)),
      deadline(ioContextIn),
      transport(transportIn) {}

BeastHTTPClient::~BeastHTTPClient() { done.exchange(true); }

// Stores everything the later handlers need, then starts the chain resolve, connect, write, read,
// in which each handler starts the next step. The object must already be owned by a shared_ptr,
// because shared_from_this throws otherwise. Call it once per object: done is never set back to
// false and req is not cleared.
void BeastHTTPClient::request(const std::string& urlIn, http::verb verb,
                              std::shared_ptr<std::map<std::string, std::string>> params,
                              std::shared_ptr<std::map<std::string, std::string>> headers, const ProxyConfig& proxy,
                              const std::function<void()>& heldCallbackIn, const std::function<void()>& onErrorIn,
                              const std::function<void(std::string&, std::string&)>& onResponseIn) {
    heldCallback = heldCallbackIn;
    onError = onErrorIn;
    onResponse = onResponseIn;
    url = urlIn;
    requestVerb = verb;
    requestParams = std::move(params);
    requestHeaders = std::move(headers);
    requestProxy = proxy;

    OneShotUrl target;
    std::string connectHost;
    std::string connectPort;
    // On false, onError has already been posted and the client closed, so nothing more may be
    // called here.
    if (!prepareRequest(target, connectHost, connectPort)) {
        return;
    }
    startRequest(target, connectHost, connectPort);
}

// With a proxy in use, connectHost is the proxy, so the target's own name is not looked up here.
void BeastHTTPClient::startRequest(const OneShotUrl& /*target*/, const std::string& connectHost,
                                   const std::string& connectPort) {
    resolver.async_resolve(connectHost, connectPort,
                           boost::asio::bind_executor(strand, std::bind(&BeastHTTPClient::onResolve,
                                                                        shared_from_this(), _1, _2)));
    startDeadline();
}

bool BeastHTTPClient::prepareRequest(OneShotUrl& target, std::string& connectHost, std::string& connectPort) {
    if (!parseOneShotUrl(url, transport.defaultPort, target)) {
        LOG(spdlog::level::err, "Failed to parse URL: {}", escapeLogText(url));
        postEarlyError();
        return false;
    }
    std::string pathAndQuery = target.pathAndQuery;
    std::string form;
    if (requestParams) {
        form = encodeFormFields(*requestParams);
    }
    // A GET carries the form in its target: "/a?x=1" with the form "b=2" becomes "/a?x=1&b=2", and
    // "/a" becomes "/a?b=2". A POST carries it in the body, and other verbs ignore it.
    if (requestVerb == http::verb::get && !form.empty()) {
        // The URL's own query stays; the form fields follow it.
        pathAndQuery += target.hasQuery ? "&" : "?";
        pathAndQuery += form;
    } else if (requestVerb == http::verb::post) {
        req.set(http::field::content_type, "application/x-www-form-urlencoded");
        req.body() = form;
    }

    req.version(transport.version);
    req.method(requestVerb);
    req.target(pathAndQuery);
    const std::string defaultPortOfScheme = target.scheme == "https" ? "443" : "80";
    // The port appears in Host only when the URL gave one that differs from its scheme's default:
    // 8080 is written for http, 80 is not.
    req.set(http::field::host,
            authorityText(target.host, target.port, target.portGiven && target.port != defaultPortOfScheme));
    req.set(http::field::user_agent, oneShotUserAgent);
    // Applied after the fields above, so a caller's header of the same name, such as Host or
    // User-Agent, replaces the client's value.
    if (requestHeaders) {
        for (const auto& [name, value] : *requestHeaders) {
            req.set(name, value);
        }
    }

    connectHost = target.host;
    connectPort = target.port;
    // Only the place to connect to changes; the Host field keeps naming the target.
    if (useProxyFor(requestProxy, target.host)) {
        connectHost = requestProxy.host;
        connectPort = std::to_string(requestProxy.port);
        if (transport.absoluteTargetViaProxy) {
            // This client speaks HTTP whatever the URL's scheme says, so the absolute target does too.
            req.target("http://" + authorityText(target.host, target.port, true) + pathAndQuery);
            // The credentials go into req only when the proxy itself reads this request. In the
            // other case they would travel on to the target server.
            const std::string credentials = proxyAuthorizationValue(requestProxy);
            if (!credentials.empty()) {
                req.set(http::field::proxy_authorization, credentials);
            }
        }
    }
    // Must follow the last change to the body and method, since it derives Content-Length from
    // them; it also overrides a length given by the caller.
    req.prepare_payload();
    return true;
}

// Armed once and not renewed between steps, so lookup, connect, write and read share one time
// allowance. The waiting handler holds a shared pointer, which keeps the client alive until the
// timer fires or close() cancels it.
void BeastHTTPClient::startDeadline() {
    // The whole time a one-shot request may take.
    deadline.expires_after(tavl::timings().oneShotRequest);
    deadline.async_wait(
        boost::asio::bind_executor(strand, std::bind(&BeastHTTPClient::onTimeout, shared_from_this(), _1)));
}

// Both callbacks move into the posted handler before close() clears the members, so onError can
// still run afterwards. The held callback is not called; moving it along keeps what it captured
// alive until the handler is gone.
void BeastHTTPClient::postEarlyError() {
    // Exactly one callback per request, never inside the caller's call.
    boost::asio::post(strand, [self = shared_from_this(), held = std::move(heldCallback),
                               callback = std::move(onError)]() {
        if (callback) {
            try {
                callback();
            } catch (const std::exception& e) {
                LOG(spdlog::level::err, "One-shot request error callback failed - {}: {}", self->url, e.what());
            }
        }
    });
    close();
}

void BeastHTTPClient::onResolve(boost::system::error_code ec, boost::asio::ip::tcp::resolver::results_type results) {
    if (ec) {
        fail("resolve", ec);
        return;
    }
    // Cancelling cannot recall a handler that is already queued with success, so done stops the
    // chain here after a close(). The later handlers check it for the same reason.
    if (done) {
        return;
    }
    stream.async_connect(results, boost::asio::bind_executor(strand, std::bind(&BeastHTTPClient::onConnect,
                                                                                shared_from_this(), _1, _2)));
}

// The write refers to req until it completes, which is why the request is a member and not a
// local.
void BeastHTTPClient::onConnect(boost::system::error_code ec, const boost::asio::ip::tcp::endpoint& /*endpoint*/) {
    if (ec) {
        fail("connect", ec);
        return;
    }
    if (done) {
        return;
    }
    http::async_write(stream, req, boost::asio::bind_executor(strand, std::bind(&BeastHTTPClient::onWrite,
                                                                                 shared_from_this(), _1, _2)));
}

void BeastHTTPClient::onWrite(boost::system::error_code ec, std::size_t /*bytes*/) {
    if (ec) {
        fail("write", ec);
        return;
    }
    if (done) {
        return;
    }
    // The parser's defaults bound a response: 8192 header bytes and 8 MiB of body.
    http::async_read(stream, buffer, res, boost::asio::bind_executor(strand, std::bind(&BeastHTTPClient::onRead,
                                                                                        shared_from_this(), _1, _2)));
}

void BeastHTTPClient::onRead(boost::system::error_code ec, std::size_t /*bytes*/) {
    if (ec == http::error::buffer_overflow) {
        LOG(spdlog::level::err, "HTTPClient buffer limit exceeded!");
    }
    if (ec) {
        fail("HTTP client read failed", ec);
        return;
    }
    if (done) {
        return;
    }
    // Delivery comes before close(), which would drop onResponse.
    deliverResponse();
    boost::system::error_code ignored;
    stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    close();
}

// The callback is moved to a local first, so it survives if it calls close() itself. Clearing
// onError beforehand keeps a request that got its response from also reporting an error.
void BeastHTTPClient::deliverResponse() {
    // Every status goes to the caller as it came, redirects included: a webhook's or discovery's 3xx is
    // an answer to judge, never a request to repeat elsewhere with the same form and credentials.
    std::string head = responseHeadText(res);
    std::string body = std::move(res.body());
    auto callback = std::move(onResponse);
    onError = nullptr;
    if (callback) {
        try {
            callback(head, body);
        } catch (const std::exception& e) {
            LOG(spdlog::level::err, "One-shot request response callback failed - {}: {}", url, e.what());
        }
    }
}

// Empties both outcome callbacks before calling, so a second failure finds nothing to run. The
// explicit null matters because a moved-from std::function has an unspecified value.
void BeastHTTPClient::runOnError() {
    auto callback = std::move(onError);
    onError = nullptr;
    onResponse = nullptr;
    if (callback) {
        try {
            callback();
        } catch (const std::exception& e) {
            LOG(spdlog::level::err, "One-shot request error callback failed - {}: {}", url, e.what());
        }
    }
}

void BeastHTTPClient::fail(const char* step, boost::system::error_code ec) { failWith(step, ec.message()); }

// May run again when an operation aborted by the deadline reports its error; by then runOnError()
// has no callback left and only the log line is added.
void BeastHTTPClient::failWith(const char* step, const std::string& text) {
    LOG(spdlog::level::err, "{} - {}: {}", step, escapeLogText(url), escapeLogText(text));
    runOnError();
    close();
}

// Can be called repeatedly. Callbacks are dropped first, so handlers of the operations cancelled
// below find none to call; an error already posted by postEarlyError() still arrives.
void BeastHTTPClient::close() {
    heldCallback = nullptr;
    onError = nullptr;
    onResponse = nullptr;
    done.exchange(true);
    resolver.cancel();
    boost::system::error_code ignored;
    stream.socket().close(ignored);
    deadline.cancel();
}

// Unlike close(), leaves the callbacks and done untouched, so onTimeout() can still report the
// error.
void BeastHTTPClient::closeConnection() {
    boost::system::error_code ignored;
    stream.socket().close(ignored);
}

// The error code is not needed: a wait cancelled by close() finds done already set and returns.
void BeastHTTPClient::onTimeout(boost::system::error_code /*ec*/) {
    if (done) {
        return;
    }
    // A wake-up before the expiry waits again for the same time point, so the allowance is neither
    // cut short nor extended.
    if (std::chrono::steady_clock::now() < deadline.expiry()) {
        deadline.async_wait(
            boost::asio::bind_executor(strand, std::bind(&BeastHTTPClient::onTimeout, shared_from_this(), _1)));
        return;
    }
    LOG(spdlog::level::err, "HTTP client socket timeout - {}", escapeLogText(url));
    closeConnection();
    // Must run before close(), which discards onError.
    runOnError();
    close();
}

// Encodes byte by byte: "a b/c" becomes "a+b%2Fc", as '/' is 0x2F and its halves 2 and 15 pick '2'
// and 'F'. A literal '+' becomes "%2B", which keeps it distinct from a space.
std::string BeastHTTPClient::encodeFormValue(const std::string& text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Three characters per input byte is the worst case, so the string does not have to grow in
    // the loop.
    out.reserve(text.size() * 3);
    for (const char c : text) {
        // Where char is signed, a byte from 0x80 up is negative and its shifted value would index
        // outside hex; the unsigned copy gives 0 to 15.
        const auto byte = static_cast<unsigned char>(c);
        if (c == ' ') {
            out.push_back('+');
        } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                   c == '.' || c == '_' || c == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0x0F]);
        }
    }
    return out;
}
