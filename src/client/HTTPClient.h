#pragma once

// The long-lived streaming GET client: one HTTP/1.0 request at a time over plain TCP or TLS, its status
// line and header block judged, its body handed to the owner as it arrives until the server closes.
// Always owned through std::make_shared; every pending operation holds a shared pointer to it. All
// handlers and callbacks run on the owner's strand; stop() may also be called from other threads of
// the same I/O context.

#include "HandlerMemory.h"
#include "Timings.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace boost::asio::ssl {
class context;
}
class tls_socket_t;
class SourceMetadataMap;
class StreamAudioBuffer;

class HTTPClient : public std::enable_shared_from_this<HTTPClient> {
  public:
    using ConnectedCallback = std::function<void()>;
    using MetadataCallback = std::function<void(const std::string&, std::shared_ptr<SourceMetadataMap>, int)>;
    using DisconnectedCallback = std::function<void(const boost::system::error_code&, const std::string&)>;
    using DataCallback = std::function<void(const char*, int)>;
    using HeaderMap = std::map<std::string, std::string>;

    // Redirects followed for one openURL before the exchange fails.
    static constexpr int maxRedirects = 5;
    // Longest status line plus header block accepted.
    static constexpr std::size_t maxResponseHead = 16384;
    static constexpr std::size_t readBufferSize = 4096;

    HTTPClient(boost::asio::io_context& ioContext, boost::asio::io_context::strand& strand,
               const std::shared_ptr<boost::asio::ssl::context>& sslContext,
               std::shared_ptr<StreamAudioBuffer> audioBuffer);
    ~HTTPClient();
    HTTPClient(const HTTPClient&) = delete;
    HTTPClient& operator=(const HTTPClient&) = delete;

    // Starts one exchange; everything after it is reported through the callbacks. Call on the strand.
    void openURL(const std::string& url, const boost::asio::ip::tcp::endpoint& bindEndpoint,
                 std::shared_ptr<HeaderMap> extraHeaders, const ConnectedCallback& onConnected,
                 const MetadataCallback& onMetadata, const DisconnectedCallback& onDisconnected,
                 const DataCallback& onData);
    // Ends the exchange from the owner's side; whenStopped runs on the strand once the socket is
    // closed, and only for the first stop of an open connection.
    void stop(std::function<void()> whenStopped);
    // Closes the connection (TLS close_notify first); the closing step of every failure.
    void close();
    // Drops the four callbacks so that none runs again. Call on the strand.
    void clearCallbacks() noexcept;
    // Follows a redirect to the location, relative to the current URL.
    void followRedirect(const std::string& location);

    // The longest wait for the next body bytes once the head is in, when shorter than the budget (a
    // relay counts a silent upstream as dropped sooner). For every later exchange.
    void setBodySilenceTimeout(std::chrono::steady_clock::duration span) { bodySilenceSpan = span; }

    // Handlers
    void on_resolve(std::uint64_t id, const boost::system::error_code& error,
                    const boost::asio::ip::tcp::resolver::results_type& results);
    void connect_next(std::uint64_t id);
    void on_connect(std::uint64_t id, const boost::system::error_code& error);
    void on_handshake(std::uint64_t id, const boost::system::error_code& error);
    void write_request(std::uint64_t id);
    void on_request_written(std::uint64_t id, const boost::system::error_code& error, std::size_t bytes);
    void on_status_line(std::uint64_t id, const boost::system::error_code& error, std::size_t bytes);
    void on_headers(std::uint64_t id, const boost::system::error_code& error, std::size_t bytes);
    void read_stream(std::uint64_t id);
    void on_read(std::uint64_t id, const boost::system::error_code& error, std::size_t bytes);
    void on_deadline(std::uint64_t id, const boost::system::error_code& error);

    boost::asio::io_context& ioContext;
    std::shared_ptr<tls_socket_t> socket;
    boost::asio::io_context::strand& strand;
    boost::asio::steady_timer deadline;
    HandlerMemory handlerMemory;
    boost::asio::ip::tcp::resolver resolver;
    boost::asio::ip::tcp::resolver::results_type endpoints;
    boost::asio::ip::tcp::resolver::results_type::const_iterator nextEndpoint;
    std::atomic<bool> closing{false};
    boost::asio::streambuf responseBuffer{maxResponseHead};
    boost::asio::streambuf requestBuffer;
    std::vector<char> readBuffer;
    int statusCode = 0;
    HeaderMap responseHeaders;
    ConnectedCallback onConnected;
    MetadataCallback onMetadata;
    DisconnectedCallback onDisconnected;
    DataCallback onData;
    bool requestIcyMetadata = true;
    // Off for single fetches made for another party (advert downloads): a 301 or 302 then ends the
    // exchange as any other status than 200 does.
    bool followRedirects = true;
    // For fetches that may go to one origin only (the origin cache): a redirect to another scheme, host
    // or port ends the exchange.
    bool redirectsStayOnOrigin = false;
    std::shared_ptr<StreamAudioBuffer> audioBuffer;
    std::shared_ptr<boost::asio::ssl::context> sslContext;
    bool useTLS = false;
    boost::asio::ip::tcp::endpoint bindEndpoint;
    std::string url;
    std::string host;
    std::string port;
    std::shared_ptr<HeaderMap> extraHeaders;

  private:
    // One exchange; redirects carries over the hops taken so far.
    void open(const std::string& url, const boost::asio::ip::tcp::endpoint& bindEndpoint,
              std::shared_ptr<HeaderMap> extraHeaders, const ConnectedCallback& onConnected,
              const MetadataCallback& onMetadata, const DisconnectedCallback& onDisconnected,
              const DataCallback& onData, int redirects);
    void fail(const std::string& text, const boost::system::error_code& error);
    void notify_disconnected(const std::string& text, const boost::system::error_code& error);
    // Pushes the deadline to now plus the budget; the pending wait picks the new expiry up.
    void pushDeadline();
    void startDeadlineWait(std::uint64_t id);
    // Call a callback that may stop, clear or reopen this client; true when the exchange goes on.
    bool deliverConnected(std::uint64_t id);
    bool deliverData(std::uint64_t id, const char* bytes, std::size_t count);
    template <typename Callback, typename... Args> bool deliver(std::uint64_t id, Callback& slot, Args... args);
    // A completion handler on the strand whose operation memory comes from handlerMemory.
    template <typename Handler> auto withMemory(Handler&& handler);
    // Marks an operation of exchange id under way and gives its completion handler, which calls step
    // with the id and the operation's results and keeps this client alive until then.
    template <typename Step> auto pendingStep(std::uint64_t id, Step step);
    // Opens every completion: false when its exchange is over; else clears ioPending and sets ec to the
    // error as the exchange sees it.
    bool completes(std::uint64_t id, const boost::system::error_code& error, boost::system::error_code& ec);
    // Ends the exchange after a failed read of the response head; a head over the limit is named so.
    void failHeadRead(const std::string& step, const boost::system::error_code& ec);
    bool current(std::uint64_t id) const { return id == exchange; }
    // The error a completion stands for: once the client is closing, a success no longer counts.
    boost::system::error_code effective(const boost::system::error_code& error) const;

    // Identifies the exchange a completion belongs to: a completion of an earlier one is dropped.
    std::uint64_t exchange = 0;
    // Bumped whenever the callbacks are replaced or cleared, so that a callback running at that
    // moment is not put back afterwards.
    std::uint64_t callbackGeneration = 0;
    int redirectCount = 0;
    // A socket operation (connect, handshake, write, read) is under way.
    bool ioPending = false;
    // The TLS session is up, so a close may send its close_notify.
    bool handshakeDone = false;
    std::chrono::steady_clock::time_point deadlineAt;
    // The budget of resolution, connect, handshake, request and response head together; every body
    // read pushes it forward by the same span.
    std::chrono::steady_clock::duration timeoutSpan = tavl::timings().outgoingRequest;
    std::chrono::steady_clock::duration bodySilenceSpan = tavl::timings().outgoingRequest;
};
