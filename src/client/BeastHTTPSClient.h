#pragma once

// One HTTP/1.1 request over TLS, the server certificate verified against the URL's host, optionally
// inside a CONNECT tunnel through the outgoing proxy. Made by BeastHTTPFactory for "https" URLs and
// owned like its base; all handlers run on the caller's strand.

#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "HandlerMemory.h"
#include "client/BeastHTTPClient.h"

class BeastHTTPSClient : public BeastHTTPClient {
public:
    BeastHTTPSClient(boost::asio::io_context& ioContext, boost::asio::io_context::strand& strand,
                     std::shared_ptr<boost::asio::ssl::context> tlsContext);
    ~BeastHTTPSClient() override;

    void shutdown();

    // Handlers
    void onResolve(boost::system::error_code ec, boost::asio::ip::tcp::resolver::results_type results);
    void onConnect(boost::system::error_code ec, const boost::asio::ip::tcp::endpoint& endpoint);
    void onProxyConnect(boost::system::error_code ec, const boost::asio::ip::tcp::endpoint& endpoint);
    void onProxyWrite(boost::system::error_code ec, std::size_t bytes);
    void onProxyRead(boost::system::error_code ec, std::size_t bytes);
    void onHandshake(boost::system::error_code ec);
    void onWrite(boost::system::error_code ec, std::size_t bytes);
    void onRead(boost::system::error_code ec, std::size_t bytes);

protected:
    // Sets the server name and its verification, and the CONNECT request when a proxy is used.
    void startRequest(const OneShotUrl& target, const std::string& connectHost,
                      const std::string& connectPort) override;
    void closeConnection() override;

private:
    std::shared_ptr<BeastHTTPSClient> self();
    void startHandshake();

    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> tlsStream;
    HandlerMemory handlerMemory;
    // The proxy's answer to CONNECT.
    std::string proxyAnswer;
};
