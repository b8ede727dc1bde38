// The request factory's connection and dispatch: reading the request line and headers, keep-alive,
// the write queue, classification, routing and the error answers.

#include "routing/HTTPSessionFactory.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <span>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <uriparser/Uri.h>

#include "ServerConfig.h"
#include "http/HTTPSession.h"
#include "http/HTTPStreamingServer.h"
#include "http/SourceSessionMap.h"
#include "http/SpareBuffers.h"
#include "StreamingException.h"
#include "logger.h"
#include "routing/BodyRead.h"
#include "routing/MultipartBody.h"
#include "http/ReceiveRoom.h"
#include "http/RequestFraming.h"
#include "routing/RouteTable.h"
#include "routing/TemplateRenderer.h"
#include "routing/routes/ListenerRoutes.h"
#include "TextChars.h"
#include "Timings.h"

namespace {

// The room the intake offers to the next read.
tavl::ReceiveRoom intakeRoom(std::span<char> room) {
    return tavl::ReceiveRoom(room);
}

} // namespace

void startHTTPSessionFactory(tls_socket_t&& socket, const boost::asio::ip::tcp::endpoint& peer,
                             HTTPStreamingServer& server) {
    auto factory = std::make_shared<HTTPSessionFactory>(std::move(socket), &server, server.clientTLSContext);
    factory->setPeer(peer);
    factory->start();
}

HTTPSessionFactory::HTTPSessionFactory(tls_socket_t&& socketIn, HTTPStreamingServer* serverIn,
                                       const std::shared_ptr<boost::asio::ssl::context>& clientTLSContextIn)
    : server(serverIn),
      socket(std::move(socketIn)),
      serverHold(serverIn->weak_from_this().lock()),
      services(*serverIn),
      strand(&serverIn->strand),
      clientTLSContext(clientTLSContextIn),
      intake(static_cast<std::size_t>(std::max(getConfig()->maxHttpHeaderSize, 1))),
      requestTimer(serverIn->ioContext),
      fileSender(socket, serverIn->strand, requestTimer, fileSenderReports()) {
    writeBuffer = tavl::takeSpareBuffer();
    request.requestLine = tavl::takeSpareBuffer();
}

HTTPSessionFactory::~HTTPSessionFactory() {
    boost::system::error_code ignored;
    if (socket.lowest_layer() != nullptr && socket.is_open()) {
        socket.close(ignored);
    }
    tavl::giveBackBuffer(std::move(writeBuffer));
    tavl::giveBackBuffer(std::move(request.requestLine));
}

// ---- Intake ----

void HTTPSessionFactory::start() {
    auto self = shared_from_this();
    // The head's deadline is one of the worker's list: a connection costs no timer of its own.
    server->headDeadlines->set(*this, tavl::timings().requestHead);
    // A pipelined request already held is taken up on a later turn of the loop, as a completed read
    // would be, so that requests answered at once do not nest.
    if (intake.buffered() > 0) {
        boost::asio::post(*strand, [self] {
            if (!self->closed) {
                self->readHead(HeadPart::RequestLine, RequestCode::BadRequest);
            }
        });
        return;
    }
    readHead(HeadPart::RequestLine, RequestCode::BadRequest);
}

void HTTPSessionFactory::setPeer(const boost::asio::ip::tcp::endpoint& peer) {
    peerEndpoint = peer;
}

void HTTPSessionFactory::onDeadline() {
    // The pending read keeps the connection alive; this keeps it through the close as well.
    auto self = shared_from_this();
    if (!closed) {
        close();
    }
}

void HTTPSessionFactory::readHead(HeadPart part, RequestCode code) {
    const auto piece = part == HeadPart::RequestLine ? intake.takeRequestLine() : intake.takeHeaderBlock();
    if (piece.status == RequestIntake::HeadStatus::Ready) {
        if (part == HeadPart::RequestLine) {
            onRequestLine(piece.text);
        } else {
            onHeaderBlock(code, piece.text);
        }
        return;
    }
    if (piece.status == RequestIntake::HeadStatus::Overflow) {
        if (part == HeadPart::HeaderBlock) {
            server->headDeadlines->clear(*this);
            requestTimer.expires_at(boost::asio::steady_timer::time_point::max());
        }
        refuseHead(decideOverflow(part).verdict);
        return;
    }
    auto self = shared_from_this();
    socket.async_read_some(
        intakeRoom(intake.readSpace()),
        boost::asio::bind_executor(*strand, [self, part, code](const boost::system::error_code& error,
                                                               std::size_t bytes) {
            // Any error ends the connection silently.
            if (error) {
                self->handleError(error);
                return;
            }
            if (self->closed) {
                return;
            }
            self->intake.received(bytes);
            self->readHead(part, code);
        }));
}

void HTTPSessionFactory::onRequestLine(std::string_view line) {
    RequestCode code = RequestCode::BadRequest;
    try {
        // The request is fresh here: made with the connection or reset by the previous answer's end.
        code = ::classifyRequest(line, *getConfig(), request);
    } catch (const std::exception& e) {
        LOG(spdlog::level::err, "{}: Request failed: {}", clientAddress, escapeLogText(e.what()));
        close();
        return;
    }
    // A header block that arrived with its request line is handled at once, without a round through
    // the event loop.
    readHead(HeadPart::HeaderBlock, code);
}

void HTTPSessionFactory::onHeaderBlock(RequestCode code, std::string_view headerBlock) {
    // The head is in: its deadline is off, and the request's own timer marked unset.
    server->headDeadlines->clear(*this);
    requestTimer.expires_at(boost::asio::steady_timer::time_point::max());
    // Whatever follows the blank line stays held: a body, or the next pipelined request.
    dispatchRequest(headerBlock, code);
}

ConnectionFacts HTTPSessionFactory::connectionFacts() const {
    ConnectionFacts facts{clientAddress, socket.useTLS, socket.useTLS};
    // The header map's names are lower-cased; a name past the short-string size is made once.
    static const std::string forwardedProto = "x-forwarded-proto";
    const auto it = requestHeaders.find(forwardedProto);
    if (it != requestHeaders.end()) {
        facts.secure = asciiEqualsIgnoringCase(it->second, "https");
    }
    return facts;
}

// ---- End of a request, reset, close ----

void HTTPSessionFactory::finishResponse() {
    // Runs inside a write completion: nothing may escape into the I/O loop.
    try {
        writeAccessLog(clientAddress, request.requestLine, request.statusCode, static_cast<int64_t>(request.bodyBytes),
                       headerOrDash(request, "referer"), headerOrDash(request, "user-agent"), 0.0F);
        if (closed) {
            return;
        }
        if (request.keepAlive) {
            // Keep-alive is decided afresh for each request. Bytes of a pipelined next request stay in
            // the intake; a body is never read ahead into it here. The request line's room stays for
            // the next one.
            std::string requestLine = std::move(request.requestLine);
            requestLine.clear();
            request = Request();
            request.requestLine = std::move(requestLine);
            writeBuffer.clear();
            bytesWritten = 0;
            start();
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

void HTTPSessionFactory::handleError(const boost::system::error_code&) {
    close();
}

void HTTPSessionFactory::close() {
    if (closed) {
        return;
    }
    closed = true;
    server->headDeadlines->clear(*this);
    requestTimer.cancel();
    if (strand->running_in_this_thread()) {
        closeSocket();
    } else {
        auto self = shared_from_this();
        boost::asio::post(*strand, [self] { self->closeSocket(); });
    }
    writeSteps.steps.clear();
}

bool HTTPSessionFactory::clientSentItsLast() {
    if (!intake.mayCloseAtOnce(request, socket.useTLS)) {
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
    server->headDeadlines->clear(*this);
    writeSteps.steps.clear();
    auto* layer = socket.lowest_layer();
    if (layer == nullptr || !layer->is_open()) {
        requestTimer.cancel();
        return;
    }
    boost::system::error_code ignored;
    layer->shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    intake.beginLinger();
    auto self = shared_from_this();
    requestTimer.expires_after(tavl::timings().lingerClose);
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
        intakeRoom(intake.readSpace()),
        boost::asio::bind_executor(*strand, [self](const boost::system::error_code& error, std::size_t bytes) {
            if (error) {
                self->requestTimer.cancel();
                self->closeSocket();
                return;
            }
            self->intake.received(bytes);
            self->drainBeforeClose();
        }));
}

void HTTPSessionFactory::closeSocket() {
    boost::system::error_code ignored;
    if (socket.lowest_layer() != nullptr && socket.is_open()) {
        socket.close(ignored);
    }
}

// ---- Dispatch ----

void HTTPSessionFactory::dispatchRequest(std::string_view headerBlock, RequestCode code) {
    try {
        const HeadDecision framing = readHeaderBlock(request.httpVersion, headerBlock, requestHeaders);
        if (!learnPeer()) {
            close();
            return;
        }
        resolveClientAddress(requestHeaders, *peerEndpoint, clientAddress);

        // A connection on a descriptor above the ceiling sits in the reserve: a new listener there is
        // refused as by a full server, while encoders, relays, status, health and the manage API are
        // served, so the station stays in hand when listeners fill the ceiling.
        const bool listenerOnReserve = socket.lowest_layer()->native_handle() >= descriptorCeiling().ceiling &&
                                       isListenerRequest(code, request.path, services);
        switch (decideDispatch(framing, code, listenerOnReserve)) {
        case DispatchStep::RefuseHead:
            refuseHead(framing.verdict);
            return;
        case DispatchStep::ListenersFull:
            request.keepAlive = false;
            ::sendMaxListenersReached(*this);
            return;
        case DispatchStep::PassOverBody:
            dropRequestBody(framing, code);
            return;
        case DispatchStep::Route:
            break;
        }
    } catch (const MountNotConfiguredException&) {
        answerFailure([this] { reply(Reply::notFound()); });
        return;
    } catch (const std::exception& e) {
        LOG(spdlog::level::err, "{}: Request failed: {}", clientAddress, escapeLogText(e.what()));
        close();
        return;
    }
    runRoute(code);
}

void HTTPSessionFactory::runRoute(RequestCode code) {
    try {
        request.keepAlive = keepAliveFor(code, request);
        runRouteFor(code, *this, services);
    } catch (const MountNotConfiguredException&) {
        answerFailure([this] { reply(Reply::notFound()); });
    } catch (const std::exception& e) {
        LOG(spdlog::level::err, "{}: Request failed: {}", clientAddress, escapeLogText(e.what()));
        close();
    }
}

bool HTTPSessionFactory::learnPeer() {
    if (peerEndpoint) {
        return true;
    }
    boost::system::error_code peerError;
    if (auto* layer = socket.lowest_layer()) {
        const auto peer = layer->remote_endpoint(peerError);
        if (!peerError) {
            peerEndpoint = peer;
        }
    }
    return peerEndpoint.has_value();
}

void HTTPSessionFactory::refuseHead(HeadVerdict verdict) {
    // What follows a refused head cannot be trusted to start a new request.
    request.keepAlive = false;
    // A head refused before its headers were read is logged with the peer's address.
    if (clientAddress == "0.0.0.0" && requestHeaders.empty() && learnPeer()) {
        resolveClientAddress(requestHeaders, *peerEndpoint, clientAddress);
    }
    if (verdict == HeadVerdict::BadRequest) {
        reply(Reply::badRequest());
        return;
    }
    sendStringResponse(headVerdictStatus(verdict), headVerdictReason(verdict), std::string(), CONTENT_TYPE_NONE, 0,
                       {});
}

void HTTPSessionFactory::dropRequestBody(const HeadDecision& framing, RequestCode code) {
    auto self = shared_from_this();
    BodyRead::passOver({socket, *strand, requestTimer, intake, [self] { return self->closed; }}, framing,
                       postBodyLimit, tavl::timings().requestHead, [self, code](BodyReadEnd end) {
                           if (end == BodyReadEnd::Done) {
                               self->runRoute(code);
                           } else if (end == BodyReadEnd::Failed || end == BodyReadEnd::Closed) {
                               self->close();
                           } else {
                               self->reply(bodyReadRefusal(end));
                           }
                       });
}

// ---- Error pages ----

namespace {

// The error page of the template beside the web root; empty when it is missing or broken.
std::string renderedErrorPage(const std::string& templateName) {
    try {
        // A fresh environment per page: the operator may edit templates while the server runs.
        tavl::tmpl::Environment environment;
        const auto file = boost::filesystem::path(getConfig()->webroot) / "../templates" / templateName;
        return environment.render_file(file.string(), nlohmann::json::object());
    } catch (const std::runtime_error&) {
        // A missing or broken template still answers with its status, without a page.
        return std::string();
    } catch (const std::exception& e) {
        LOG(spdlog::level::err, "Error rendering {} template: {}", templateName, e.what());
        return std::string();
    }
}

} // namespace

void HTTPSessionFactory::reply(Reply answer) {
    if (answer.raw) {
        if (answer.status != 0) {
            request.statusCode = answer.status;
        }
        request.bodyBytes += answer.rawBodyBytes;
        writeBuffer = std::move(answer.body);
        auto self = shared_from_this();
        writeThenCallback(writeBuffer, [self] { self->finishResponse(); });
        return;
    }
    if (answer.endsConnection) {
        request.keepAlive = false;
    }
    if (!answer.page.empty()) {
        answer.body = renderedErrorPage(answer.page);
    }
    const std::vector<std::string> lines = answer.headerLines();
    if (answer.sharedBody) {
        sendSharedResponse(answer.status, answer.reason, std::move(answer.sharedBody), answer.contentTypeLine,
                           answer.cacheSeconds, lines);
    } else if (answer.atOnce) {
        sendStringResponseNow(answer.status, answer.reason, answer.body, answer.contentTypeLine,
                              answer.cacheSeconds, lines);
    } else {
        sendStringResponse(answer.status, answer.reason, answer.body, answer.contentTypeLine,
                           answer.cacheSeconds, lines);
    }
}

// ---- Exchange ----

std::function<void()> HTTPSessionFactory::guard(std::function<void()> body) {
    return [self = shared_from_this(), body = std::move(body)] {
        try {
            body();
        } catch (const std::exception& e) {
            LOG(spdlog::level::err, "{}: Request failed: {}", self->clientAddress, escapeLogText(e.what()));
            self->close();
        }
    };
}

void HTTPSessionFactory::sendSharedResponse(int status, const std::string& reason,
                                            std::shared_ptr<const std::string> body,
                                            const std::string& contentTypeLine, int cacheSeconds,
                                            const std::vector<std::string>& extraHeaders) {
    // The head is built as a streamed answer's, with the body's length among its lines; the body itself
    // goes out from the shared text, held until its write completes.
    std::vector<std::string> lines = extraHeaders;
    lines.push_back("Content-Length: " + std::to_string(body->size()));
    writeResponseHeaders(status, reason, std::string(), contentTypeLine, cacheSeconds, true, lines);
    auto self = shared_from_this();
    if (request.headRequest) {
        writeThenCallback(writeBuffer, [self] { self->finishResponse(); });
        return;
    }
    request.bodyBytes += body->size();
    const std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(writeBuffer),
                                                           boost::asio::buffer(*body)};
    boost::asio::async_write(
        socket, buffers,
        boost::asio::bind_executor(*strand, [self, body = std::move(body)](const boost::system::error_code& error,
                                                                          std::size_t n) {
            self->bytesWritten += n;
            if (error) {
                self->handleError(error);
                return;
            }
            self->finishResponse();
        }));
}

// ---- Streamed answers ----

class HTTPSessionFactory::Stream : public AnswerStream {
  public:
    explicit Stream(std::shared_ptr<HTTPSessionFactory> ownerIn) : owner(std::move(ownerIn)) {}

    void sendHead(const Reply& head, std::function<void()> then) override {
        owner->sendResponseHeadersThenCallback(head.status, head.reason, head.contentTypeLine,
                                               head.cacheSeconds, head.headerLines(), std::move(then));
    }

    void queueStep(std::function<void()> step) override {
        owner->writeSteps.steps.push_back(std::move(step));
        runNextStep();
    }

    void stepDone() override {
        owner->writeSteps.running = false;
        if (!owner->closed) {
            runNextStep();
        }
    }

    bool sendFilePart(int descriptor, uint64_t offset, std::size_t want, std::string& buffer,
                      std::function<void(std::size_t)> onSent, std::function<void()> then) override {
        auto* tcp = owner->socket.lowest_layer();
        if (tcp == nullptr || !tcp->is_open()) {
            return false;
        }
        auto self = owner;
        if (!owner->socket.useTLS) {
            // The socket is non-blocking since its first asynchronous operation: a full buffer gives EAGAIN.
            auto fileOffset = static_cast<off_t>(offset);
            const ssize_t n = ::sendfile(tcp->native_handle(), descriptor, &fileOffset, want);
            if (n > 0) {
                owner->bytesWritten += static_cast<std::size_t>(n);
                owner->request.bodyBytes += static_cast<std::size_t>(n);
                onSent(static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                return false;
            }
            tcp->async_wait(
                boost::asio::ip::tcp::socket::wait_write,
                boost::asio::bind_executor(
                    *owner->strand, [self, then = std::move(then)](const boost::system::error_code& error) {
                        if (error) {
                            self->handleError(error);
                            return;
                        }
                        then();
                    }));
            return true;
        }
        // Over TLS the bytes pass through memory, one chunk at a time.
        constexpr std::size_t tlsChunk = 32768;
        buffer.resize(std::min(want, tlsChunk));
        const ssize_t n = ::pread(descriptor, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (n <= 0) {
            return false;
        }
        buffer.resize(static_cast<std::size_t>(n));
        boost::asio::async_write(
            owner->socket, boost::asio::buffer(buffer),
            boost::asio::bind_executor(*owner->strand,
                                       [self, onSent = std::move(onSent), then = std::move(then)](
                                           const boost::system::error_code& error, std::size_t written) {
                                           if (error) {
                                               self->handleError(error);
                                               return;
                                           }
                                           self->bytesWritten += written;
                                           self->request.bodyBytes += written;
                                           onSent(written);
                                           then();
                                       }));
        return true;
    }

    void limitSendBuffer(int bytes) override {
        if (auto* tcp = owner->socket.lowest_layer(); tcp != nullptr && tcp->is_open()) {
            boost::system::error_code ignored;
            tcp->set_option(boost::asio::socket_base::send_buffer_size(bytes), ignored);
        }
    }

    void armDeadline(std::chrono::steady_clock::time_point due,
                     std::function<void(const boost::system::error_code&)> onExpiry) override {
        owner->requestTimer.expires_at(due);
        owner->requestTimer.async_wait(boost::asio::bind_executor(
            *owner->strand, [self = owner, onExpiry = std::move(onExpiry)](
                                const boost::system::error_code& error) { onExpiry(error); }));
    }

    void finish() override {
        owner->requestTimer.expires_at(boost::asio::steady_timer::time_point::max());
        owner->finishResponse();
    }
    void abandon() override { owner->close(); }

  private:
    void runNextStep() {
        auto& queue = owner->writeSteps;
        if (queue.steps.empty() || queue.running) {
            return;
        }
        auto next = std::move(queue.steps.front());
        queue.steps.pop_front();
        queue.running = true;
        next();
    }

    std::shared_ptr<HTTPSessionFactory> owner;
};

std::shared_ptr<AnswerStream> HTTPSessionFactory::stream() {
    return std::make_shared<Stream>(shared_from_this());
}

HandedOverConnection HTTPSessionFactory::takeConnection() {
    server->headDeadlines->clear(*this);
    requestTimer.cancel();
    // The connection belongs to its new owner now; the factory writes and reads nothing more.
    closed = true;
    return HandedOverConnection{std::move(socket), std::move(request), clientAddress, intake.takeAll()};
}

// ---- Exchange: failures, connection facts, hand-over ----

void HTTPSessionFactory::answerFailure(const std::function<void()>& send) {
    // A head already built means the request was answered: a second answer would corrupt the stream.
    if (request.statusCode != 0 || closed) {
        close();
        return;
    }
    try {
        send();
    } catch (const std::exception& e) {
        LOG(spdlog::level::err, "{}: Request failed: {}", clientAddress, escapeLogText(e.what()));
        close();
    }
}

std::optional<TLSPath> HTTPSessionFactory::tlsPath() {
    if (!socket.useTLS || !socket.sslStream || !socket.is_open()) {
        return std::nullopt;
    }
    TLSPath path;
    path.version = SSL_version(socket.sslStream->native_handle());
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(socket.lowest_layer()->native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
        return std::nullopt;
    }
    path.roundTripMicros = info.tcpi_rtt;
    return path;
}

void HTTPSessionFactory::restoreConnection(HandedOverConnection connection) {
    socket = std::move(connection.socket);
    request = std::move(connection.request);
    closed = false;
}

ConnectionEndpoints HTTPSessionFactory::endpoints() {
    if (!localEndpoint) {
        if (const auto* layer = socket.lowest_layer(); layer != nullptr) {
            boost::system::error_code error;
            const auto local = layer->local_endpoint(error);
            if (!error) {
                localEndpoint = local;
            }
        }
    }
    return {peerEndpoint, localEndpoint};
}

void HTTPSessionFactory::sendStringResponseNow(int status, const std::string& reason, const std::string& body,
                                               const std::string& contentTypeLine, int cacheSeconds,
                                               const std::vector<std::string>& extraHeaders) {
    writeResponseHeaders(status, reason, body, contentTypeLine, cacheSeconds, false, extraHeaders);
    if (!socket.useTLS && socket.lowest_layer() != nullptr && socket.lowest_layer()->is_open()) {
        const ssize_t sent = ::send(socket.lowest_layer()->native_handle(), writeBuffer.data(), writeBuffer.size(),
                                    MSG_DONTWAIT | MSG_NOSIGNAL);
        const std::size_t taken = sent > 0 ? static_cast<std::size_t>(sent) : 0;
        bytesWritten += taken;
        if (taken == writeBuffer.size()) {
            finishResponse();
            return;
        }
        // The rest, or the whole answer after a failed send (whose error the write then reports).
        writeBuffer.erase(0, taken);
    }
    writeThenCallback(writeBuffer, [this] { finishResponse(); });
}
