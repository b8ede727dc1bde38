#pragma once

// One HTTP/1.0 request over plain TCP whose complete response is handed back at once (webhooks,
// metadata forwarding). Made by BeastHTTPFactory with std::make_shared and used for one request; every
// pending handler holds a shared pointer to it. All handlers and callbacks run on the caller's strand.
// Base of BeastHTTPSClient, which replaces the transport.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include "NetworkConfig.h"
#include "client/OneShotRequest.h"

class BeastHTTPClient : public std::enable_shared_from_this<BeastHTTPClient> {
public:
    BeastHTTPClient(boost::asio::io_context& ioContext, boost::asio::io_context::strand& strand,
                    std::shared_ptr<boost::asio::ssl::context> tlsContext);
    virtual ~BeastHTTPClient();
    BeastHTTPClient(const BeastHTTPClient&) = delete;
    BeastHTTPClient& operator=(const BeastHTTPClient&) = delete;

    void request(const std::string& url, boost::beast::http::verb verb,
                 std::shared_ptr<std::map<std::string, std::string>> params,
                 std::shared_ptr<std::map<std::string, std::string>> headers, const ProxyConfig& proxy,
                 const std::function<void()>& heldCallback, const std::function<void()>& onError,
                 const std::function<void(std::string&, std::string&)>& onResponse);

    static std::string encodeFormValue(const std::string& text);

    void fail(const char* step, boost::system::error_code ec);
    // A failure that has no error code of its own.
    void failWith(const char* step, const std::string& text);
    void close();

    // Handlers
    void onResolve(boost::system::error_code ec, boost::asio::ip::tcp::resolver::results_type results);
    void onConnect(boost::system::error_code ec, const boost::asio::ip::tcp::endpoint& endpoint);
    void onWrite(boost::system::error_code ec, std::size_t bytes);
    void onRead(boost::system::error_code ec, std::size_t bytes);
    void onTimeout(boost::system::error_code ec);

protected:
    // What the transport sets in a request: the URL's default port, the HTTP version, and whether a
    // request through the proxy names an absolute "http://" target (plain HTTP) or tunnels (TLS).
    struct Transport {
        const char* defaultPort;
        unsigned version;
        bool absoluteTargetViaProxy;
    };
    BeastHTTPClient(boost::asio::io_context& ioContext, boost::asio::io_context::strand& strand,
                    std::shared_ptr<boost::asio::ssl::context> tlsContext, Transport transport);

    // Parses the URL and builds req; false (after the log line and the posted onError) when the URL
    // does not parse. connectHost and connectPort receive where to connect.
    bool prepareRequest(OneShotUrl& target, std::string& connectHost, std::string& connectPort);
    // Takes a prepared request to the network: resolves where to connect and arms the deadline.
    virtual void startRequest(const OneShotUrl& target, const std::string& connectHost,
                              const std::string& connectPort);
    // Posts onError for a request that ends before its first network step, then drops the callbacks.
    void postEarlyError();
    // Hands the response, whatever its status, to onResponse.
    void deliverResponse();
    // Closes the connection in use so that its outstanding operation ends (deadline).
    virtual void closeConnection();
    void startDeadline();
    void runOnError();

    boost::asio::ip::tcp::resolver resolver;
    boost::asio::io_context& ioContext;
    boost::asio::io_context::strand& strand;
    boost::beast::tcp_stream stream;
    std::shared_ptr<boost::asio::ssl::context> tlsContext;
    boost::beast::flat_buffer buffer;
    boost::beast::http::request<boost::beast::http::string_body> req;
    boost::beast::http::request<boost::beast::http::string_body> connectReq;
    boost::beast::http::response<boost::beast::http::string_body> res;
    std::function<void()> heldCallback;
    std::function<void()> onError;
    std::function<void(std::string&, std::string&)> onResponse;
    std::atomic<bool> done{false};
    boost::asio::steady_timer deadline;
    std::string url;
    const Transport transport;

    // The request as the caller gave it.
    boost::beast::http::verb requestVerb = boost::beast::http::verb::get;
    std::shared_ptr<std::map<std::string, std::string>> requestParams;
    std::shared_ptr<std::map<std::string, std::string>> requestHeaders;
    ProxyConfig requestProxy;
};
