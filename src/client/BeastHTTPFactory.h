#pragma once

// The entry point of one-shot outgoing requests (webhooks, metadata forwarding): picks the client class
// by the URL's scheme and holds the client it started. Owned by its caller through std::make_shared and
// used on the caller's strand, which every handler and callback of its clients runs through.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/verb.hpp>

#include "NetworkConfig.h"

class BeastHTTPClient;
class BeastHTTPSClient;

class BeastHTTPFactory {
public:
    BeastHTTPFactory(boost::asio::io_context& ioContext, boost::asio::io_context::strand& strand,
                     const std::shared_ptr<boost::asio::ssl::context>& tlsContext);

    // Starts one request. No callback runs inside this call; afterwards exactly one of onError and
    // onResponse (head, body) runs once on the strand. heldCallback is never run, only held until the
    // request ends.
    void request(const std::string& url, boost::beast::http::verb verb,
                 std::shared_ptr<std::map<std::string, std::string>> params,
                 std::shared_ptr<std::map<std::string, std::string>> headers, const ProxyConfig& proxy,
                 const std::function<void()>& heldCallback, const std::function<void()>& onError,
                 const std::function<void(std::string& head, std::string& body)>& onResponse);

private:
    std::shared_ptr<BeastHTTPClient> httpClient;
    std::shared_ptr<BeastHTTPSClient> httpsClient;
    boost::asio::io_context& ioContext;
    boost::asio::io_context::strand& strand;
    std::shared_ptr<boost::asio::ssl::context> tlsContext;
};
