// The request factory's connection and dispatch: reading the request line and headers, keep-alive,
// the write queue, classification, routing and the error answers.

#include "routing/HTTPSessionFactory.h"

#include <sys/ioctl.h>

#include <cstring>
#include <limits>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <uriparser/Uri.h>

#include "ServerConfig.h"
#include "http/HTTPSession.h"
#include "http/HTTPStreamingServer.h"
#include "http/StreamingException.h"
#include "logger.h"
#include "routing/TemplateRenderer.h"

namespace {

constexpr auto REQUEST_DEADLINE = std::chrono::seconds(15);

using BufferIterator = boost::asio::buffers_iterator<boost::asio::streambuf::const_buffers_type>;

// The end of a header block: a blank line ("\r\n\r\n" or "\n\n"). The buffer starts right after the
// request line, so a blank line at its very start is an empty header block. An unmatched search
// restarts from the beginning next time, since a match may straddle two reads.
std::pair<BufferIterator, bool> matchHeaderBlockEnd(BufferIterator begin, BufferIterator end) {
    if (begin != end && *begin == '\n') {
        return {begin + 1, true};
    }
    if (end - begin >= 2 && begin[0] == '\r' && begin[1] == '\n') {
        return {begin + 2, true};
    }
    for (auto it = begin; it != end; ++it) {
        if (*it != '\n') {
            continue;
        }
        const auto next = it + 1;
        if (next != end && *next == '\n') {
            return {next + 1, true};
        }
        if (it != begin && *(it - 1) == '\r' && end - next >= 2 && next[0] == '\r' && next[1] == '\n') {
            return {next + 2, true};
        }
    }
    return {begin, false};
}

std::string headerOrDash(const std::map<std::string, std::string>& headers, const char* name) {
    const auto it = headers.find(name);
    return it != headers.end() ? it->second : "-";
}

std::string lowerHeader(const std::map<std::string, std::string>& headers, const char* name) {
    const auto it = headers.find(name);
    return it != headers.end() ? boost::algorithm::to_lower_copy(it->second) : std::string();
}

// Segments of a path split at "/", runs of "/" counting as one; the leading "/" gives an empty first one.
std::vector<std::string> pathSegments(const std::string& path) {
    std::vector<std::string> segments;
    boost::algorithm::split(segments, path, boost::algorithm::is_any_of("/"), boost::algorithm::token_compress_on);
    return segments;
}

void removeFirst(std::string& text, const std::string& needle) {
    if (const auto pos = text.find(needle); pos != std::string::npos) {
        text.erase(pos, needle.size());
    }
}

// uriparser's unescaping: %XX decoded, "+" as a blank, line breaks as one line feed; a decoded NUL
// ends the text.
void unescapeQueryText(std::string& text) {
    if (text.empty()) {
        return;
    }
    uriUnescapeInPlaceExA(text.data(), URI_TRUE, URI_BR_TO_LF);
    text.resize(std::strlen(text.c_str()));
}

// A path that may name a mount or a file: no NUL, control byte or backslash, no "." or ".." segment.
bool isSafeRequestPath(const std::string& path) {
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '\\') {
            return false;
        }
    }
    for (const auto& segment : pathSegments(path)) {
        if (segment == "." || segment == "..") {
            return false;
        }
    }
    return true;
}

bool takesRequestBody(int code) {
    return code == RequestCode::Source || code == RequestCode::ModernMetadata || code == RequestCode::Manage;
}

} // namespace

bool isValidMountName(const std::string& mount) {
    if (mount.size() < 2 || mount.front() != '/') {
        return false;
    }
    for (const char c : mount) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '\\') {
            return false;
        }
    }
    std::size_t start = 1;
    while (start <= mount.size()) {
        auto end = mount.find('/', start);
        if (end == std::string::npos) {
            end = mount.size();
        }
        const std::string_view segment(mount.data() + start, end - start);
        if (segment.empty() || segment == "." || segment == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

HTTPSessionFactory::HTTPSessionFactory(tls_socket_t&& socketIn, HTTPStreamingServer* serverIn,
                                       const std::shared_ptr<boost::asio::ssl::context>& clientTLSContextIn)
    : socket(std::move(socketIn)),
      server(serverIn),
      serverHold(serverIn->weak_from_this().lock()),
      strand(&serverIn->strand),
      clientTLSContext(clientTLSContextIn),
      requestBuffer(static_cast<std::size_t>(std::max(getConfig()->maxHttpHeaderSize, 1))),
      requestTimer(serverIn->ioContext) {}

HTTPSessionFactory::~HTTPSessionFactory() {
    boost::system::error_code ignored;
    if (socket.lowest_layer() != nullptr && socket.is_open()) {
        socket.close(ignored);
    }
}

// ---- Intake ----

void HTTPSessionFactory::start() {
    auto self = shared_from_this();
    requestTimer.expires_after(REQUEST_DEADLINE);
    requestTimer.async_wait(boost::asio::bind_executor(
        *strand, [self](const boost::system::error_code& error) { self->onRequestTimeout(error); }));
    boost::asio::async_read_until(
        socket, requestBuffer, '\n',
        boost::asio::bind_executor(*strand, [self](const boost::system::error_code& error, std::size_t bytes) {
            self->onRequestLine(error, bytes);
        }));
}

void HTTPSessionFactory::onRequestTimeout(const boost::system::error_code& error) {
    if (error || closed) {
        return;
    }
    const auto deadline = requestTimer.expiry();
    // The maximum marks a deadline that was switched off after the header block arrived.
    if (deadline == boost::asio::steady_timer::time_point::max()) {
        return;
    }
    if (boost::asio::steady_timer::clock_type::now() >= deadline) {
        close();
        return;
    }
    auto self = shared_from_this();
    requestTimer.async_wait(boost::asio::bind_executor(
        *strand, [self](const boost::system::error_code& e) { self->onRequestTimeout(e); }));
}

void HTTPSessionFactory::onRequestLine(const boost::system::error_code& error, std::size_t bytes) {
    // A full buffer without a line feed arrives here as an error too.
    if (error) {
        handleError(error);
        return;
    }
    if (closed) {
        return;
    }
    const auto data = requestBuffer.data();
    const std::string line(boost::asio::buffers_begin(data), boost::asio::buffers_begin(data) + bytes);
    requestBuffer.consume(bytes);
    int code = RequestCode::BadRequest;
    try {
        code = parseRequestLine(line);
    } catch (const std::exception& e) {
        LOG(spdlog::level::err, "{}: Request failed: {}", clientAddress, escapeLogText(e.what()));
        close();
        return;
    }
    readHeaders(code);
}

int HTTPSessionFactory::parseRequestLine(const std::string& line) {
    const int code = classifyRequest(line);
    requestLine = boost::algorithm::trim_copy(line);
    return code;
}

void HTTPSessionFactory::readHeaders(int code) {
    auto self = shared_from_this();
    boost::asio::async_read_until(
        socket, requestBuffer, &matchHeaderBlockEnd,
        boost::asio::bind_executor(*strand, [self, code](const boost::system::error_code& error, std::size_t bytes) {
            self->onHeaderBlock(code, error, bytes);
        }));
}

void HTTPSessionFactory::onHeaderBlock(int code, const boost::system::error_code& error, std::size_t bytes) {
    // Cancels the pending wait; a handler that already fired sees the maximum and stops.
    requestTimer.expires_at(boost::asio::steady_timer::time_point::max());
    if (error) {
        handleError(error);
        return;
    }
    if (closed) {
        return;
    }
    const auto data = requestBuffer.data();
    const std::string headerBlock(boost::asio::buffers_begin(data), boost::asio::buffers_begin(data) + bytes);
    // Whatever follows the blank line stays buffered: a body, or the next pipelined request.
    requestBuffer.consume(bytes);
    dispatchRequest(headerBlock, code);
}

void HTTPSessionFactory::updateKeepAlive() {
    const std::string connection = lowerHeader(requestHeaders, "connection");
    if (httpVersion == "HTTP/1.1") {
        keepAlive = connection != "close";
    } else {
        keepAlive = connection == "keep-alive";
    }
}

void HTTPSessionFactory::parseQueryString() {
    std::vector<std::string> pieces;
    boost::algorithm::split(pieces, queryString, boost::algorithm::is_any_of("&"));
    for (const auto& piece : pieces) {
        if (piece.empty()) {
            continue;
        }
        std::vector<std::string> parts;
        boost::algorithm::split(parts, piece, boost::algorithm::is_any_of("="));
        if (parts.size() != 2) {
            continue;
        }
        std::string key = boost::algorithm::to_lower_copy(parts[0]);
        boost::algorithm::trim(key);
        std::string value = boost::algorithm::trim_copy(parts[1]);
        unescapeQueryText(key);
        unescapeQueryText(value);
        queryParams[key] = value;
    }
}

bool HTTPSessionFactory::isSecureRequest() const {
    const auto it = requestHeaders.find(boost::algorithm::to_lower_copy(X_FORWARDED_PROTO));
    if (it != requestHeaders.end()) {
        return boost::algorithm::to_lower_copy(it->second) == "https";
    }
    return socket.useTLS;
}

bool HTTPSessionFactory::isHLSRelayMount(const std::string& mountName) {
    try {
        return getConfig()->getMountConfig(mountName)->hlsRelay;
    } catch (const MountNotConfiguredException&) {
        return false;
    }
}

void HTTPSessionFactory::runNextQueuedWrite() {
    if (writeQueue.empty() || writeInProgress) {
        return;
    }
    auto next = std::move(writeQueue.front());
    writeQueue.pop_front();
    writeInProgress = true;
    next();
}

// ---- End of a request, reset, close ----

void HTTPSessionFactory::finishResponse() {
    // Runs inside a write completion: nothing may escape into the I/O loop.
    try {
        writeAccessLog(clientAddress, requestLine, statusCode, static_cast<int64_t>(bodyBytes),
                       headerOrDash(requestHeaders, "referer"), headerOrDash(requestHeaders, "user-agent"), 0.0F);
        if (closed) {
            return;
        }
        if (keepAlive) {
            resetForNextRequest();
        } else if (clientSentItsLast()) {
            close();
        } else {
            lingerThenClose();
        }
    } catch (const std::exception& e) {
        LOG(spdlog::level::err, "{}: Request failed: {}", clientAddress, escapeLogText(e.what()));
        close();
    }
}

void HTTPSessionFactory::resetForNextRequest() {
    method.clear();
    path.clear();
    mount.clear();
    queryString.clear();
    queryParams.clear();
    requestLine.clear();
    httpVersion.clear();
    writeBuffer.clear();
    requestHeaders.clear();
    // Bytes of a pipelined next request stay in requestBuffer; a body is never read ahead into it here.
    fallbackDepth = 0;
    listenerId = 0;
    pendingWrites = 0;
    statusCode = 0;
    bytesWritten = 0;
    bodyBytes = 0;
    headRequest = false;
    finishWhenDrained = false;
    start();
}

void HTTPSessionFactory::handleError(const boost::system::error_code&) {
    close();
}

void HTTPSessionFactory::close() {
    if (closed) {
        return;
    }
    closed = true;
    requestTimer.cancel();
    if (strand->running_in_this_thread()) {
        closeSocket();
    } else {
        auto self = shared_from_this();
        boost::asio::post(*strand, [self] { self->closeSocket(); });
    }
    writeQueue.clear();
}

bool HTTPSessionFactory::clientSentItsLast() {
    // After a refused request what follows cannot be trusted; a body may still be on its way. A TLS
    // client may still send its closing alert.
    if (socket.useTLS || statusCode == 400 || requestBuffer.size() != 0 || requestHeaders.count("content-length") != 0 ||
        requestHeaders.count("transfer-encoding") != 0) {
        return false;
    }
    const std::string connection = lowerHeader(requestHeaders, "connection");
    if (httpVersion == "HTTP/1.1" ? connection != "close" : connection == "keep-alive") {
        return false;
    }
    auto* layer = socket.lowest_layer();
    int unread = 0;
    return layer != nullptr && layer->is_open() && ::ioctl(layer->native_handle(), FIONREAD, &unread) == 0 &&
           unread == 0;
}

void HTTPSessionFactory::lingerThenClose() {
    if (closed) {
        return;
    }
    closed = true;
    writeQueue.clear();
    auto* layer = socket.lowest_layer();
    if (layer == nullptr || !layer->is_open()) {
        requestTimer.cancel();
        return;
    }
    boost::system::error_code ignored;
    layer->shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    auto self = shared_from_this();
    requestTimer.expires_after(std::chrono::seconds(2));
    requestTimer.async_wait(boost::asio::bind_executor(*strand, [self](const boost::system::error_code& error) {
        if (!error) {
            self->closeSocket();
        }
    }));
    drainBeforeClose();
}

void HTTPSessionFactory::drainBeforeClose() {
    auto self = shared_from_this();
    socket.lowest_layer()->async_read_some(
        boost::asio::buffer(lingerBuffer),
        boost::asio::bind_executor(*strand, [self](const boost::system::error_code& error, std::size_t) {
            if (error) {
                self->requestTimer.cancel();
                self->closeSocket();
                return;
            }
            self->drainBeforeClose();
        }));
}

void HTTPSessionFactory::closeSocket() {
    boost::system::error_code ignored;
    if (socket.lowest_layer() != nullptr && socket.is_open()) {
        socket.close(ignored);
    }
}

// ---- Classification ----

int HTTPSessionFactory::classifyRequest(const std::string& line) {
    std::vector<std::string> words;
    boost::algorithm::split(words, line, boost::algorithm::is_any_of(" "), boost::algorithm::token_compress_on);
    method = words.empty() ? std::string() : words[0];
    headRequest = method == "HEAD";

    std::string target;
    if (words.size() >= 3) {
        target = words[1];
        httpVersion = boost::algorithm::trim_copy(words[2]);
    } else {
        httpVersion.clear();
    }
    if (target.empty()) {
        target = "/";
    } else if (target.front() != '/') {
        target.insert(target.begin(), '/');
    }

    if (const auto question = target.find('?'); question != std::string::npos) {
        path = target.substr(0, question);
        queryString = target.substr(question + 1);
    } else {
        path = target;
        queryString.clear();
    }

    // An escaped line break must never reach the decoded path.
    removeFirst(path, "%0A");
    removeFirst(path, "%0D");
    bool decoded = true;
    path = percentDecode(path, decoded);
    if (!decoded) {
        return RequestCode::BadRequest;
    }
    applyPathAliases(path);

    if (method == "GET" || method == "HEAD") {
        if (path.find("/admin/metadata") != std::string::npos) {
            return RequestCode::LegacyMetadata;
        }
        const auto segments = pathSegments(path);
        if (!isSafeRequestPath(path)) {
            return RequestCode::BadRequest;
        }
        if (segments.size() <= 2) {
            if (path == "/status-json.xsl") {
                return RequestCode::StatusJSON;
            }
            if (path == "/status.xsl") {
                return RequestCode::StatusXSL;
            }
            return RequestCode::Get;
        }
        const std::string& s1 = segments[1];
        const std::string& s2 = segments[2];
        static const std::map<std::string, int> mountRoutes = {
            {"metadata", RequestCode::SSEMetadata},   {"metadata-history", RequestCode::MetadataHistory},
            {"health", RequestCode::MountHealth},     {"listen.m3u", RequestCode::PlaylistM3U},
            {"listen.pls", RequestCode::PlaylistPLS}, {"listen.xspf", RequestCode::PlaylistXSPF},
        };
        if (const auto route = mountRoutes.find(s2); route != mountRoutes.end()) {
            path = "/" + s1;
            return isValidMountName(path) ? route->second : RequestCode::BadRequest;
        }
        if (s1 == "admin") {
            if (s2 == "listclients") {
                return RequestCode::ListClients;
            }
            if (s2 == "listmounts") {
                return RequestCode::ListMounts;
            }
            if (s2 == "stats") {
                return RequestCode::Stats;
            }
        }
        return RequestCode::Get;
    }
    if (method == "SOURCE" || method == "PUT") {
        mount = path;
        return isValidMountName(mount) ? RequestCode::Source : RequestCode::BadRequest;
    }
    if (method == "POST") {
        const auto segments = pathSegments(path);
        if (segments.size() <= 2) {
            return RequestCode::BadRequest;
        }
        const std::string& last = segments.back();
        int code = RequestCode::BadRequest;
        if (last == "manage") {
            code = RequestCode::Manage;
        } else if (last == "metadata") {
            code = RequestCode::ModernMetadata;
        } else {
            return RequestCode::BadRequest;
        }
        mount = path.substr(0, path.rfind("/" + last));
        // Checked before cleaning, so that a name with dot segments is refused rather than rewritten.
        if (!isValidMountName(mount)) {
            return RequestCode::BadRequest;
        }
        sanitizePath(mount);
        return code;
    }
    if (method == "OPTIONS") {
        return RequestCode::CORSPreflight;
    }
    return RequestCode::BadRequest;
}

void HTTPSessionFactory::applyPathAliases(std::string& target) {
    getConfig()->resolveAlias(target);
    if (target == "/") {
        target = getConfig()->icecastStatusPage ? "/status.xsl" : "/index.html";
    }
}

// ---- Dispatch ----

void HTTPSessionFactory::dispatchRequest(const std::string& headerBlock, int code) {
    try {
        parseHeaderBlock(headerBlock, requestHeaders);
        const bool chunked = lowerHeader(requestHeaders, "transfer-encoding") == "chunked";

        if (!peerKnown) {
            boost::system::error_code peerError;
            if (auto* layer = socket.lowest_layer()) {
                peerEndpoint = layer->remote_endpoint(peerError);
            } else {
                peerError = boost::asio::error::not_connected;
            }
            if (peerError) {
                close();
                return;
            }
            peerKnown = true;
        }
        resolveClientAddress(requestHeaders, peerEndpoint, clientAddress);

        // A body framed both by Transfer-Encoding and by Content-Length can be read two ways, so that a
        // hidden request rides inside it: refused on every route, and the connection closed after it.
        if (requestHeaders.count("transfer-encoding") != 0 && requestHeaders.count("content-length") != 0) {
            sendBadRequest();
            return;
        }

        // A connection on a descriptor above the ceiling is answered as a full server, whatever it asks.
        if (socket.lowest_layer()->native_handle() >= descriptorCeiling().ceiling) {
            keepAlive = false;
            sendMaxListenersReached();
            return;
        }

        // Chunked bodies are not decoded; on a route without a body the chunks would be read as the
        // next request.
        if (chunked && !takesRequestBody(code)) {
            sendBadRequest();
            return;
        }
        routeRequest(code);
    } catch (const MountNotConfiguredException&) {
        answerFailedRequest(&HTTPSessionFactory::sendNotFound);
    } catch (const InvalidMetadataUpdateError&) {
        answerFailedRequest(&HTTPSessionFactory::sendBadRequest);
    } catch (const std::exception& e) {
        LOG(spdlog::level::err, "{}: Request failed: {}", clientAddress, escapeLogText(e.what()));
        close();
    }
}

std::function<void()> HTTPSessionFactory::guarded(std::shared_ptr<HTTPSessionFactory> self,
                                                 std::function<void()> body) {
    return [self = std::move(self), body = std::move(body)] {
        try {
            body();
        } catch (const std::exception& e) {
            LOG(spdlog::level::err, "{}: Request failed: {}", self->clientAddress, escapeLogText(e.what()));
            self->close();
        }
    };
}

void HTTPSessionFactory::answerFailedRequest(void (HTTPSessionFactory::*sender)()) {
    // A head already built means the request was answered: a second answer would corrupt the stream.
    if (statusCode != 0 || closed) {
        close();
        return;
    }
    try {
        (this->*sender)();
    } catch (const std::exception& e) {
        LOG(spdlog::level::err, "{}: Request failed: {}", clientAddress, escapeLogText(e.what()));
        close();
    }
}

void HTTPSessionFactory::routeRequest(int code) {
    switch (code) {
    case RequestCode::Source:
        handleSourceConnection();
        return;
    case RequestCode::LegacyMetadata:
        handleLegacySourceMetadataUpdate();
        return;
    case RequestCode::ModernMetadata:
        updateKeepAlive();
        handleModernSourceMetadataUpdate();
        return;
    case RequestCode::Get:
        routeGetRequest();
        return;
    case RequestCode::SSEMetadata:
        handleSSEMetadataRequest();
        return;
    case RequestCode::CORSPreflight:
        updateKeepAlive();
        handleCORSPreflight();
        return;
    case RequestCode::MetadataHistory:
        updateKeepAlive();
        handleMetadataHistoryRequest();
        return;
    case RequestCode::MountHealth:
        updateKeepAlive();
        handleMountHealthRequest();
        return;
    case RequestCode::PlaylistM3U:
    case RequestCode::PlaylistPLS:
    case RequestCode::PlaylistXSPF:
        updateKeepAlive();
        handlePlaylistRequest(code);
        return;
    case RequestCode::StatusJSON:
    case RequestCode::StatusXSL:
    case RequestCode::ListClients:
    case RequestCode::ListMounts:
    case RequestCode::Stats:
        updateKeepAlive();
        if (!getConfig()->icecastStatusPage) {
            sendNotFound();
        } else if (code == RequestCode::StatusJSON) {
            handleIcecastStatusJSONPage();
        } else if (code == RequestCode::StatusXSL) {
            handleIcecastStatusXMLPage();
        } else if (code == RequestCode::ListClients) {
            handleIcecastListClients();
        } else if (code == RequestCode::ListMounts) {
            handleIcecastListMounts();
        } else {
            handleIcecastStats();
        }
        return;
    case RequestCode::Manage:
        updateKeepAlive();
        handleManageAPIRequest();
        return;
    default:
        sendBadRequest();
        return;
    }
}

void HTTPSessionFactory::routeGetRequest() {
    try {
        if (path == "/health") {
            updateKeepAlive();
            handleServerHealthRequest();
            return;
        }
        if (path == "/favicon.ico") {
            updateKeepAlive();
            sendNotFound();
            return;
        }
        if (handleListenerRequest()) {
            return;
        }
        if (boost::algorithm::ends_with(path, "hls.m3u8")) {
            updateKeepAlive();
            handleHLSPlaylist();
            return;
        }
        updateKeepAlive();
        handleStaticFile(path, {}, {}, 300);
    } catch (const MountNotConfiguredException&) {
        // A path that names no configured mount may still be a file of the web root.
        if (statusCode != 0 || closed) {
            close();
            return;
        }
        updateKeepAlive();
        handleStaticFile(path, {}, {}, 300);
    }
}

// ---- Error pages ----

void HTTPSessionFactory::sendErrorPage(int status, const std::string& reason, const std::string& templateName,
                                       const std::string& contentTypeLine,
                                       const std::vector<std::string>& extraHeaders) {
    std::string body;
    try {
        // A fresh environment per page: the operator may edit templates while the server runs.
        tavl::tmpl::Environment environment;
        const auto file = boost::filesystem::path(getConfig()->webroot) / "../templates" / templateName;
        body = environment.render_file(file.string(), nlohmann::json::object());
    } catch (const std::runtime_error&) {
        // A missing or broken template still answers with its status, without a page.
        body.clear();
    } catch (const std::exception& e) {
        body.clear();
        LOG(spdlog::level::err, "Error rendering {} template: {}", templateName, e.what());
    }
    sendStringResponse(status, reason, body, contentTypeLine, 0, extraHeaders);
}

void HTTPSessionFactory::sendBadRequest() {
    // What follows a malformed request cannot be trusted to start a new one.
    keepAlive = false;
    sendErrorPage(400, "Bad Request", "../templates/400.html", CONTENT_TYPE_HTML, {});
}

void HTTPSessionFactory::sendUnauthorized(const std::vector<std::string>& extraHeaders) {
    sendErrorPage(401, "Unauthorized", "../templates/401.html", CONTENT_TYPE_HTML, extraHeaders);
}

void HTTPSessionFactory::sendMaxListenersReached() {
    sendErrorPage(403, "Max listeners reached", "403_maxlisteners.html", CONTENT_TYPE_HTML, {});
}

void HTTPSessionFactory::sendNotFound() {
    sendErrorPage(404, "Not Found", "404.html", CONTENT_TYPE_HTML, {});
}

void HTTPSessionFactory::sendServiceUnavailable() {
    sendErrorPage(503, "Service Unavailable", "503.html", CONTENT_TYPE_HTML, {});
}

// ---- Route handlers ----

void HTTPSessionFactory::handleCORSPreflight() {
    sendStringResponse(204, "No Content", std::string(), CONTENT_TYPE_NONE, 0,
                       {"Access-Control-Allow-Methods: PUT, GET, HEAD, OPTIONS",
                        "Access-Control-Allow-Headers: Content-Type, Icy-Metadata, Authorization, "
                        "X-Requested-With, Cache-Control",
                        "Access-Control-Max-Age: 86400"});
}
