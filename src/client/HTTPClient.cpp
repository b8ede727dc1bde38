// The streaming GET client of relays and downloads: connect, TLS, request, status line and headers,
// redirects, the body handed over as it arrives, the deadline and the close.

#include "client/HTTPClient.h"

#include "HttpHelpers.h"
#include "TextSanitize.h"
#include "client/OneShotRequest.h"
#include "client/tls_socket.h"
#include "logger.h"

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <istream>
#include <limits>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <ostream>
#include <stdexcept>
#include <utility>

namespace {

using boost::asio::ip::tcp;
using boost::system::error_code;

constexpr const char* userAgent = "tavlostream";
// How long a TLS close waits for the peer's close_notify before the socket is closed anyway.
constexpr std::chrono::seconds tlsShutdownGrace{5};

// The end of a header block: the first blank line, or a line end right at the start when the status
// line was followed by no header lines at all.
class HeaderBlockEnd {
  public:
    using result_type =
        std::pair<boost::asio::buffers_iterator<boost::asio::streambuf::const_buffers_type>, bool>;

    // Called by async_read_until after each read. With true, the iterator is the end of the block;
    // with false, it is where the next search starts. For "A: b\r\n\r\nxyz" it returns the
    // position of x, so the body's first bytes are not counted as header.
    template <typename Iterator> std::pair<Iterator, bool> operator()(Iterator begin, Iterator end) const {
        // Only the first search begins at the block's first byte; later ones resume further on,
        // where a line end alone would be an ordinary header's. The flag therefore falls as soon
        // as two bytes have been looked at.
        if (atStart) {
            if (end - begin < 2) {
                return {begin, false};
            }
            atStart = false;
            if (begin[0] == '\r' && begin[1] == '\n') {
                return {begin + 2, true};
            }
        }
        static constexpr char blankLine[] = "\r\n\r\n";
        const Iterator found = std::search(begin, end, blankLine, blankLine + 4);
        if (found != end) {
            return {found + 4, true};
        }
        // A blank line may straddle this read and the next one.
        return {end - std::min<std::ptrdiff_t>(end - begin, 3), false};
    }

  private:
    // Mutable because the call operator is const, yet has to remember that the start was already
    // tested.
    mutable bool atStart = true;
};

// Tells whether a text can stand in a header line without ending it early. An empty text passes.
bool safeHeaderText(const std::string& text) {
    return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool isHostHeader(const std::string& name) {
    return name.size() == 4 && sameHost(name, "host");
}

// Stands for an answer that arrived intact but cannot be used, such as a bad status or a refused
// redirect, where no socket operation failed. The accompanying text gives the actual reason.
error_code badAddress() {
    return boost::asio::error::fault;
}

} // namespace

// Used for connect, handshake, write and reads, which follow one another. The resolver's and the
// deadline's handlers are bound to the strand alone, as they can be pending beside such a step.
template <typename Handler> auto HTTPClient::withMemory(Handler&& handler) {
    return boost::asio::bind_executor(strand,
                                      bindHandlerMemory(handlerMemory, std::forward<Handler>(handler)));
}

// Builds the completion handler for one socket step and marks the step as under way, which close
// consults before it tries a TLS shutdown. The handler holds the client alive and carries the
// exchange's id, so that a completion arriving after a new open can be recognized as stale.
template <typename Step> auto HTTPClient::pendingStep(std::uint64_t id, Step step) {
    ioPending = true;
    return withMemory([self = shared_from_this(), id, step](const error_code& e, auto... results) {
        ((*self).*step)(id, e, results...);
    });
}

namespace boost::asio {
// Asio accepts a function object as a match condition only with this trait. It has to stand before
// the first async_read_until that uses the type.
template <> struct is_match_condition<HeaderBlockEnd> : std::true_type {};
} // namespace boost::asio

// The socket made here is only a closed placeholder, so that open can ask is_open on the first
// use; open builds the real one for the URL's scheme. Without a TLS context only http URLs can be
// fetched.
HTTPClient::HTTPClient(boost::asio::io_context& ioContextIn, boost::asio::io_context::strand& strandIn,
                       const std::shared_ptr<boost::asio::ssl::context>& sslContextIn,
                       std::shared_ptr<StreamAudioBuffer> audioBufferIn)
    : ioContext(ioContextIn),
      socket(std::make_shared<tls_socket_t>(ioContextIn, sslContextIn, sslContextIn != nullptr)),
      strand(strandIn), deadline(ioContextIn), resolver(ioContextIn), readBuffer(readBufferSize, 0),
      audioBuffer(std::move(audioBufferIn)), sslContext(sslContextIn),
      bindEndpoint(boost::asio::ip::address_v4::any(), 0) {}

// Pending handlers hold a shared_ptr to the client, so getting here means none is left. The
// warning shows an exchange that was neither stopped nor ended by a failure.
HTTPClient::~HTTPClient() {
    if (!closing) {
        LOG(spdlog::level::warn, "HTTPClient ({}) destroyed before being stopped ({}).", fmt::ptr(this),
            escapeLogText(url));
    }
}

// Starts with a redirect count of 0, so every call by the owner has the full allowance of hops;
// followRedirect calls open itself with a higher count.
void HTTPClient::openURL(const std::string& urlIn, const tcp::endpoint& bindEndpointIn,
                         std::shared_ptr<HeaderMap> extraHeadersIn, const ConnectedCallback& onConnectedIn,
                         const MetadataCallback& onMetadataIn, const DisconnectedCallback& onDisconnectedIn,
                         const DataCallback& onDataIn) {
    open(urlIn, bindEndpointIn, std::move(extraHeadersIn), onConnectedIn, onMetadataIn, onDisconnectedIn,
         onDataIn, 0);
}

// Starts one exchange: resets all state left by the last one, checks the URL, arms the deadline,
// prepares the request and begins resolving. Everything after that happens in handlers. Failures
// found here are reported through onDisconnected before open returns.
void HTTPClient::open(const std::string& urlIn, const tcp::endpoint& bindEndpointIn,
                      std::shared_ptr<HeaderMap> extraHeadersIn, const ConnectedCallback& onConnectedIn,
                      const MetadataCallback& onMetadataIn, const DisconnectedCallback& onDisconnectedIn,
                      const DataCallback& onDataIn, int redirects) {
    // A connection still open is closed on the strand first, and open is entered again with the
    // same arguments. The second entry finds the socket closed and goes on below.
    if (socket->is_open()) {
        auto self = shared_from_this();
        boost::asio::dispatch(strand, [self, urlIn, bindEndpointIn, extraHeadersIn, onConnectedIn,
                                       onMetadataIn, onDisconnectedIn, onDataIn, redirects] {
            error_code ignored;
            self->socket->close(ignored);
            self->open(urlIn, bindEndpointIn, extraHeadersIn, onConnectedIn, onMetadataIn, onDisconnectedIn,
                       onDataIn, redirects);
        });
        return;
    }

    // From here handlers of the earlier exchange carry an outdated id, and the current test turns
    // them away before they touch the new state.
    ++exchange;
    closing.exchange(false);
    statusCode = 0;
    extraHeaders = std::move(extraHeadersIn);
    responseHeaders.clear();
    // Bytes left from the last response would otherwise be read as the start of the new one, and
    // leftovers of an unsent request would go out ahead of the new request.
    responseBuffer.consume(responseBuffer.size());
    requestBuffer.consume(requestBuffer.size());
    onConnected = onConnectedIn;
    onMetadata = onMetadataIn;
    onDisconnected = onDisconnectedIn;
    onData = onDataIn;
    // Lets deliver notice that a callback started a new exchange, so that it does not put the old
    // callback back.
    ++callbackGeneration;
    bindEndpoint = bindEndpointIn;
    url = urlIn;
    redirectCount = redirects;
    ioPending = false;
    handshakeDone = false;

    OneShotUrl target;
    // The default port is left empty because it depends on the scheme, which is known only after
    // parsing. An https URL without a port gets 443 below, an http one 80.
    if (!parseOneShotUrl(url, "", target)) {
        LOG(spdlog::level::err, "Failed to parse URL: {}", escapeLogText(url));
        // Nothing was opened: the exchange is over as soon as it is reported.
        closing.exchange(true);
        notify_disconnected(fmt::format("Failed to parse URL: {}", url), boost::asio::error::not_found);
        return;
    }
    if (!isFetchableScheme(target.scheme)) {
        LOG(spdlog::level::err, "Refused URL of a scheme other than http or https: {}", escapeLogText(url));
        closing.exchange(true);
        notify_disconnected(fmt::format("Refused URL of a scheme other than http or https: {}", url),
                            boost::asio::error::not_found);
        return;
    }
    useTLS = target.scheme == "https";
    const std::string defaultPort = useTLS ? "443" : "80";
    std::string targetPort = target.port.empty() ? defaultPort : target.port;

    const std::uint64_t id = exchange;
    try {
        // Thrown so that it ends in the handler below, together with whatever the socket, the
        // resolver or the TLS setup may throw.
        if (useTLS && !sslContext) {
            throw std::invalid_argument("no TLS context for an https URL");
        }
        // A new socket for each exchange: a TLS session cannot be started over, and a redirect may
        // change from http to https.
        socket = std::make_shared<tls_socket_t>(ioContext, sslContext, useTLS);

        // One span covers resolving, connecting, the handshake, the request and the response head
        // together; it is not extended until the body begins. Each redirect opens with a fresh
        // span.
        deadlineAt = std::chrono::steady_clock::now() + timeoutSpan;
        deadline.expires_at(deadlineAt);
        startDeadlineWait(id);

        std::ostream request(&requestBuffer);
        // HTTP/1.0 keeps the server from using chunked encoding, which this client does not
        // decode: after the head, bytes are passed on exactly as read, until the connection ends.
        request << "GET " << target.pathAndQuery << " HTTP/1.0\r\n";
        // The port is added only when it is not the scheme's default: port 8000 gives
        // example.org:8000, port 80 over http just example.org.
        request << "Host: " << authorityText(target.host, targetPort, targetPort != defaultPort) << "\r\n";
        request << "User-Agent: " << userAgent << "\r\n";
        request << "Accept: */*\r\n";
        // Asks the server to insert ICY metadata into the body. The body is not split here, so
        // such blocks reach onData among the audio bytes.
        if (requestIcyMetadata) {
            request << "icy-metadata"
                    << ": 1\r\n";
        }
        if (extraHeaders) {
            for (const auto& [name, value] : *extraHeaders) {
                // One Host line per request, and no header can smuggle in further lines.
                if (isHostHeader(name) || !safeHeaderText(name) || !safeHeaderText(value)) {
                    continue;
                }
                request << name << ": " << value << "\r\n";
            }
        }
        request << "Connection: close\r\n\r\n";

        if (useTLS) {
            // A failure is only logged and the exchange goes on without a server name; the
            // certificate is still checked against the host set below.
            if (SSL_set_tlsext_host_name(socket->sslStream->native_handle(), target.host.c_str()) != 1) {
                const error_code sniError(static_cast<int>(::ERR_get_error()),
                                          boost::asio::error::get_ssl_category());
                LOG(spdlog::level::err, "HTTPClient: Failed to set SNI: {}", sniError.message());
            }
            socket->sslStream->set_verify_callback(boost::asio::ssl::host_name_verification(target.host));
        }

        // Kept as members because they are needed after this call: host for the resolution message
        // and for comparing a redirect's target with the current one.
        host = target.host;
        port = targetPort;
        auto self = shared_from_this();
        resolver.async_resolve(
            host, port,
            boost::asio::bind_executor(
                strand, [self, id](const error_code& error, tcp::resolver::results_type results) {
                    self->on_resolve(id, error, results);
                }));
    } catch (const std::exception& e) {
        // Whatever was thrown since the socket was made is reported as host_not_found, with the
        // exception's own text as the reason.
        const std::string text =
            fmt::format("Resolving hostname {} failed. Reason: {}", target.host, e.what());
        LOG(spdlog::level::err, "{}", escapeLogText(text));
        close();
        notify_disconnected(text, boost::asio::error::host_not_found);
    }
}

// An operation may have succeeded with its handler already queued when stop is called. Turning
// that success into operation_aborted makes the chain end there instead of starting its next step.
error_code HTTPClient::effective(const error_code& error) const {
    if (closing && !error) {
        return boost::asio::error::operation_aborted;
    }
    return error;
}

void HTTPClient::on_resolve(std::uint64_t id, const error_code& error,
                            const tcp::resolver::results_type& results) {
    if (!current(id)) {
        return;
    }
    const error_code ec = effective(error);
    if (ec) {
        // When the owner stopped the client the aborted resolution is expected, so it is reported
        // to the callback but not logged as an error.
        if (!closing) {
            LOG(spdlog::level::err, "Hostname resolution of {} failed. {}", escapeLogText(host),
                ec.message());
        }
        fail("resolve", ec);
        return;
    }
    endpoints = results;
    // A resolution without an error has at least one result, which connect_next relies on when it
    // reads the first without a test.
    nextEndpoint = endpoints.begin();
    connect_next(id);
}

// Tries the endpoint at nextEndpoint, which must not be the end. The iterator moves on before the
// attempt, so on_connect can tell from it whether another address is left: with two addresses, a
// refusal by the first leads to the second.
void HTTPClient::connect_next(std::uint64_t id) {
    const tcp::endpoint target = nextEndpoint->endpoint();
    ++nextEndpoint;
    tcp::socket& layer = *socket->lowest_layer();
    error_code ec;
    // Opened by hand, since binding needs an open socket of the target's address family and has to
    // happen before the connect.
    layer.open(target.protocol(), ec);
    if (ec) {
        fail("Failed to open HTTPClient socket", ec);
        return;
    }
    // The bind address applies to targets of its own family; others bind to their family's wildcard.
    tcp::endpoint local = bindEndpoint;
    if (target.address().is_v4() != bindEndpoint.address().is_v4()) {
        local = target.address().is_v4() ? tcp::endpoint(boost::asio::ip::address_v4::any(), 0)
                                         : tcp::endpoint(boost::asio::ip::address_v6::any(), 0);
    }
    layer.bind(local, ec);
    if (ec) {
        fail("Failed to bind HTTPClient socket", ec);
        return;
    }
    layer.async_connect(target, pendingStep(id, &HTTPClient::on_connect));
}

void HTTPClient::on_connect(std::uint64_t id, const error_code& error) {
    error_code ec;
    if (!completes(id, error, ec)) {
        return;
    }
    if (ec) {
        // Once stop or the deadline has set closing, no further address is tried, even if some are
        // left.
        if (!closing && nextEndpoint != endpoints.end()) {
            // No TLS session exists yet, so the failed attempt's socket is simply closed.
            error_code ignored;
            socket->close(ignored);
            connect_next(id);
            return;
        }
        fail("connect", ec);
        return;
    }
    if (!useTLS) {
        write_request(id);
        return;
    }
    // Marked by hand because this handler also holds the socket wrapper: the TLS stream must
    // outlive its handshake even if the client's socket member is replaced meanwhile.
    ioPending = true;
    auto self = shared_from_this();
    auto wrapper = socket;
    socket->sslStream->async_handshake(
        boost::asio::ssl::stream_base::client,
        withMemory([self, wrapper, id](const error_code& e) { self->on_handshake(id, e); }));
}

void HTTPClient::on_handshake(std::uint64_t id, const error_code& error) {
    error_code ec;
    if (!completes(id, error, ec)) {
        return;
    }
    if (ec) {
        if (!closing) {
            LOG(spdlog::level::err, "HTTP Error: SSL/TLS handshake failed ({}) - {}", escapeLogText(url),
                ec.message());
        }
        fail("HTTP client could not be started - SSL/TLS handshake failed.", ec);
        return;
    }
    // Tells close that a session exists, so that it can be ended with a close_notify.
    handshakeDone = true;
    write_request(id);
}

// Used for both schemes; the wrapper decides whether the bytes are encrypted. requestBuffer is a
// member because the write reads from it until it completes.
void HTTPClient::write_request(std::uint64_t id) {
    boost::asio::async_write(*socket, requestBuffer, pendingStep(id, &HTTPClient::on_request_written));
}

void HTTPClient::on_request_written(std::uint64_t id, const error_code& error, std::size_t /*bytes*/) {
    error_code ec;
    if (!completes(id, error, ec)) {
        return;
    }
    if (ec) {
        fail("write", ec);
        return;
    }
    // The read stops once a line end is in the buffer, but may have brought in headers or even
    // body bytes behind it. They stay in responseBuffer for the next steps.
    boost::asio::async_read_until(*socket, responseBuffer, "\r\n", pendingStep(id, &HTTPClient::on_status_line));
}

void HTTPClient::on_status_line(std::uint64_t id, const error_code& error, std::size_t /*bytes*/) {
    error_code ec;
    if (!completes(id, error, ec)) {
        return;
    }
    if (ec) {
        failHeadRead("read", ec);
        return;
    }

    // Reading through the stream also removes the line from responseBuffer, so the header block is
    // then at its front. "ICY 200 OK" gives version "ICY", code 200 and message " OK".
    std::istream in(&responseBuffer);
    std::string version;
    unsigned code = 0;
    std::string message;
    in >> version;
    in >> code;
    // Taken before getline, so that it speaks for the version and the number only; a missing
    // reason phrase is no error.
    const bool parsed = static_cast<bool>(in);
    std::getline(in, message);
    message.erase(std::remove(message.begin(), message.end(), '\r'), message.end());
    // A number above the range of int, such as 4000000000, becomes 0 and is then refused as a bad
    // status instead of turning negative.
    statusCode = code > static_cast<unsigned>(std::numeric_limits<int>::max()) ? 0 : static_cast<int>(code);

    if (!parsed || (version.compare(0, 5, "HTTP/") != 0 && version.compare(0, 3, "ICY") != 0)) {
        // Reported like every other failure, with the connection closed first: nothing more can be
        // read from a peer that does not speak HTTP.
        fail(fmt::format("Invalid HTTP response: {} {} {}", version, statusCode, message), badAddress());
        return;
    }
    // Success means exactly 200. A 301 or 302 goes on to the headers only if redirects are
    // followed; anything else, 404 or 206 for example, ends the exchange.
    if (statusCode != 200 && !(followRedirects && (statusCode == 301 || statusCode == 302))) {
        fail(fmt::format("Bad status code: {} {} {}", version, statusCode, message), badAddress());
        return;
    }
    boost::asio::async_read_until(*socket, responseBuffer, HeaderBlockEnd(), pendingStep(id, &HTTPClient::on_headers));
}

// bytes is the length of the header block including its blank line; what the buffer holds beyond
// that is already body. With 300 bytes buffered and a block of 220, the last 80 go to onData
// before the first body read.
void HTTPClient::on_headers(std::uint64_t id, const error_code& error, std::size_t bytes) {
    error_code ec;
    if (!completes(id, error, ec)) {
        return;
    }
    if (ec) {
        failHeadRead("Reading response headers failed", ec);
        return;
    }
    const char* data = static_cast<const char*>(responseBuffer.data().data());
    parseHeaderBlock(std::string(data, bytes), responseHeaders);
    // Relays copy these into their listeners' heads and status documents, the cache into its answers.
    cleanHeaderValues(responseHeaders);

    // Handled before onConnected, so the owner hears of a connection only for the final response,
    // not for each hop.
    if (statusCode == 301 || statusCode == 302) {
        const auto location = responseHeaders.find("location");
        followRedirect(location == responseHeaders.end() ? std::string() : location->second);
        return;
    }
    // False means the callback stopped the client or opened another URL, and the buffers may
    // already belong to that new exchange.
    if (!deliverConnected(id)) {
        return;
    }
    const std::size_t available = responseBuffer.size();
    if (available > bytes) {
        if (!deliverData(id, static_cast<const char*>(responseBuffer.data().data()) + bytes,
                         available - bytes)) {
            return;
        }
    }
    // Emptied only after delivery, because the pointer given to onData leads into this buffer.
    responseBuffer.consume(responseBuffer.size());
    // From the body on, the deadline is the longest silence allowed; a shorter one than the budget
    // left moves the pending wait earlier.
    pushDeadline();
    // Moving the expiry cancels the pending wait, whose handler returns on the error, so a new
    // wait is started. If the budget has 20 seconds left and the silence limit is 10, the old wait
    // would notice a silent server 10 seconds late.
    if (deadlineAt < deadline.expiry()) {
        deadline.expires_at(deadlineAt);
        startDeadlineWait(id);
    }
    read_stream(id);
}

// One read at a time into the same buffer; the next starts after onData has returned. A data
// callback therefore has to use or copy its bytes before returning.
void HTTPClient::read_stream(std::uint64_t id) {
    socket->async_read_some(boost::asio::buffer(readBuffer), pendingStep(id, &HTTPClient::on_read));
}

void HTTPClient::on_read(std::uint64_t id, const error_code& error, std::size_t bytes) {
    if (!current(id)) {
        return;
    }
    ioPending = false;
    // Bytes are delivered before the error is looked at, so data that came together with an error
    // is not lost.
    if (bytes > 0 && !deliverData(id, readBuffer.data(), bytes)) {
        return;
    }
    const error_code ec = effective(error);
    if (ec == boost::asio::error::operation_aborted) {
        fail("Reading streaming audio failed - operation aborted", ec);
        return;
    }
    // The ordinary end of a body comes here too, as end of file: without a length check, a
    // finished download and a dropped stream differ for the owner only by the error code.
    if (ec) {
        fail("Reading streaming audio failed", ec);
        return;
    }
    pushDeadline();
    read_stream(id);
}

// Runs one owner callback and tells whether the exchange may go on. During the call the owner may
// stop the client, clear its callbacks or open another URL, so each of these is tested afterwards.
// An empty slot counts as delivered.
template <typename Callback, typename... Args>
bool HTTPClient::deliver(std::uint64_t id, Callback& slot, Args... args) {
    if (slot) {
        // Moved out for the call, so that the callback may clear or replace the callbacks safely.
        Callback callback = std::move(slot);
        slot = nullptr;
        const std::uint64_t generation = callbackGeneration;
        callback(args...);
        // Put back only if the callbacks were neither cleared nor replaced during the call;
        // otherwise an old callback would return and get the data of a new exchange.
        if (generation == callbackGeneration && !slot) {
            slot = std::move(callback);
        }
    }
    // The callback opened something else: that exchange has its own handlers, and nothing of it
    // may be touched or reported here.
    if (!current(id)) {
        return false;
    }
    if (closing || !socket->is_open()) {
        // Stopped from inside the callback: the end is reported as for a read cut short.
        fail("Reading streaming audio failed - operation aborted", boost::asio::error::operation_aborted);
        return false;
    }
    return true;
}

bool HTTPClient::deliverConnected(std::uint64_t id) { return deliver(id, onConnected); }

bool HTTPClient::deliverData(std::uint64_t id, const char* bytes, std::size_t count) {
    return deliver(id, onData, bytes, static_cast<int>(count));
}

// The common opening of the step handlers. For a stale id it leaves ioPending alone, because the
// flag then describes a step of the newer exchange. A false result means return at once; otherwise
// ec holds the outcome, with a stop counted as an abort.
bool HTTPClient::completes(std::uint64_t id, const error_code& error, error_code& ec) {
    if (!current(id)) {
        return false;
    }
    ioPending = false;
    ec = effective(error);
    return true;
}

void HTTPClient::failHeadRead(const std::string& step, const error_code& ec) {
    // async_read_until gives not_found when the buffer is full and the end was not seen, so here
    // it means an oversized head, not a missing host.
    if (ec == boost::asio::error::not_found) {
        fail(fmt::format("Response head larger than {} bytes", maxResponseHead), boost::asio::error::message_size);
        return;
    }
    fail(step, ec);
}

// The wait holds the client alive until it fires or is cancelled, which is why stop and close both
// cancel the timer.
void HTTPClient::startDeadlineWait(std::uint64_t id) {
    auto self = shared_from_this();
    deadline.async_wait(
        boost::asio::bind_executor(strand, [self, id](const error_code& e) { self->on_deadline(id, e); }));
}

// The shorter of the two spans applies: a timeoutSpan of 10 seconds with a bodySilenceSpan of 30
// allows 10 seconds of silence.
void HTTPClient::pushDeadline() {
    // Only the time is moved: the pending wait finds the later expiry when it fires and waits again,
    // so a steady stream of reads does not cancel and restart a timer each time.
    deadlineAt = std::chrono::steady_clock::now() + std::min(timeoutSpan, bodySilenceSpan);
}

// A cancelled or moved wait arrives with an error and is ignored, as is one for an older exchange.
void HTTPClient::on_deadline(std::uint64_t id, const error_code& error) {
    if (!current(id) || closing || error) {
        return;
    }
    // The timer fired for an outdated time. Armed for second 10, with a read at second 8 and a
    // span of 10, it finds deadlineAt at 18 and waits for the remaining 8 seconds.
    if (std::chrono::steady_clock::now() < deadlineAt) {
        deadline.expires_at(deadlineAt);
        startDeadlineWait(id);
        return;
    }
    fail("timed out", boost::asio::error::timed_out);
}

// Closing comes first because the callback may open the next URL at once; closing afterwards would
// hit that new exchange.
void HTTPClient::fail(const std::string& text, const error_code& error) {
    close();
    notify_disconnected(text, error);
}

// Silent once the callback has been used or cleared, so several failures within one exchange give
// one report.
void HTTPClient::notify_disconnected(const std::string& text, const error_code& error) {
    if (!onDisconnected) {
        return;
    }
    // Taken out before the call: it runs once per exchange, and it may start the next one.
    DisconnectedCallback callback = std::move(onDisconnected);
    onDisconnected = nullptr;
    callback(error, text);
}

// Ends the exchange at the owner's wish, from any thread, as the work is moved to the strand. Only
// the first call acts. It does not report the end itself: the step it aborts completes with an
// error and reaches onDisconnected through fail. whenStopped runs only if an open socket was
// closed here.
void HTTPClient::stop(std::function<void()> whenStopped) {
    if (closing.exchange(true)) {
        return;
    }
    auto self = shared_from_this();
    const std::uint64_t id = exchange;
    boost::asio::dispatch(strand, [self, id, whenStopped = std::move(whenStopped)] {
        try {
            // Another exchange may have begun before the strand got to this handler; it must not
            // be closed by a stop meant for the previous one.
            if (!self->current(id)) {
                return;
            }
            self->deadline.cancel();
            if (!self->socket->is_open()) {
                // Between steps (resolving): the pending resolution ends with operation aborted.
                self->resolver.cancel();
                return;
            }
            error_code ignored;
            self->socket->close(ignored);
            if (whenStopped) {
                whenStopped();
            }
        } catch (const std::exception& e) {
            LOG(spdlog::level::err, "HTTPClient unknown exception while closing socket: {}", e.what());
        } catch (...) {
            LOG(spdlog::level::err, "HTTPClient unknown exception while closing socket.");
        }
    });
}

// The orderly close used after failures; unlike stop it lets a TLS session or a plain connection
// shut down before the socket is closed. closing is set first, so later completions count as
// aborted and a second call does nothing.
void HTTPClient::close() {
    if (closing.exchange(true)) {
        return;
    }
    try {
        deadline.cancel();
        resolver.cancel();
        if (!socket->is_open()) {
            return;
        }
        auto self = weak_from_this().lock();
        // The shutdown may finish after the client has started its next exchange with another
        // socket, so the handlers hold the old one themselves.
        auto wrapper = socket;
        if (useTLS && !(handshakeDone && !ioPending)) {
            // No session yet, or an operation still under way on it: a close_notify exchange cannot
            // run beside that operation, so the socket is closed at once.
            error_code ignored;
            wrapper->close(ignored);
            return;
        }
        if (useTLS) {
            // A peer that never answers the close_notify must not keep the socket open for ever.
            auto grace = std::make_shared<boost::asio::steady_timer>(ioContext, tlsShutdownGrace);
            grace->async_wait([wrapper, grace](const error_code&) {
                error_code ignored;
                wrapper->close(ignored);
            });
            // Whichever comes first, the peer's answer or the timer, closes the socket. Cancelling
            // the timer in the handler releases what it holds without waiting out the grace.
            wrapper->shutdown(boost::asio::socket_base::shutdown_both,
                              [self, wrapper, grace](const error_code&) {
                                  error_code ignored;
                                  wrapper->lowest_layer()->close(ignored);
                                  grace->cancel();
                              });
            return;
        }
        wrapper->shutdown(boost::asio::socket_base::shutdown_both, [self, wrapper](const error_code&) {
            error_code ignored;
            wrapper->lowest_layer()->close(ignored);
        });
    } catch (const std::exception& e) {
        LOG(spdlog::level::err, "HTTPClient unknown exception while closing socket: {}", e.what());
    } catch (...) {
        LOG(spdlog::level::err, "HTTPClient unknown exception while closing socket.");
    }
}

// Raising the generation matters when this is called from inside a callback: that one was moved
// out of its slot for the call, and deliver would otherwise put it back afterwards.
void HTTPClient::clearCallbacks() noexcept {
    onConnected = nullptr;
    onMetadata = nullptr;
    onData = nullptr;
    onDisconnected = nullptr;
    ++callbackGeneration;
}

// Checks a redirect and, if it is acceptable, opens its target as a new exchange with the same
// callbacks. Each refusal goes through fail, so the owner gets the reason as a disconnect.
void HTTPClient::followRedirect(const std::string& location) {
    if (location.empty()) {
        fail(fmt::format("Redirect without location: {}", statusCode), badAddress());
        return;
    }
    std::string target;
    // The location may be relative, so it is first combined with the current URL; all checks below
    // look at the resulting full URL.
    if (!resolveRedirect(url, location, target)) {
        fail(fmt::format("Invalid redirect location: {}", location), badAddress());
        return;
    }
    // redirectCount is the number of hops already made. If maxRedirects were 5, the fifth redirect
    // would still be followed and the sixth refused.
    if (redirectCount >= maxRedirects) {
        fail(fmt::format("Too many redirects: {}", target), badAddress());
        return;
    }
    // A request begun over https must not go on in clear, so this holds whether or not the target
    // would otherwise be allowed.
    if (useTLS && schemeOfUrl(target) != "https") {
        fail(fmt::format("Refused redirect from https to another scheme: {}", target), badAddress());
        return;
    }
    if (!isFetchableScheme(schemeOfUrl(target))) {
        fail(fmt::format("Refused redirect to a scheme other than http or https: {}", target), badAddress());
        return;
    }
    if (redirectsStayOnOrigin && !sameOrigin(url, target)) {
        fail(fmt::format("Refused redirect to another origin: {}", target), badAddress());
        return;
    }
    std::shared_ptr<HeaderMap> headers = extraHeaders;
    OneShotUrl parsed;
    if (!parseOneShotUrl(target, "", parsed) || !sameHost(parsed.host, host)) {
        // The owner's extra headers may carry credentials meant for this host only.
        headers = nullptr;
    }
    auto self = shared_from_this();
    // The current socket is closed before the next one opens. No step is pending at this point, so
    // closing it does not report a disconnect to the owner. The callbacks are copied into the
    // handler because open assigns them anew.
    stop([self, target, bind = bindEndpoint, headers, connected = onConnected, metadata = onMetadata,
          disconnected = onDisconnected, data = onData, hops = redirectCount + 1] {
        self->open(target, bind, headers, connected, metadata, disconnected, data, hops);
    });
}
