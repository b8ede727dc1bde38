#pragma once

// Pieces shared by the one-shot clients: reading a URL, the request target and headers, form
// encoding, the proxy decision and credentials, the response head, and redirects.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include "NetworkConfig.h"

class BeastHTTPClient;

// The whole time a one-shot request may take, redirects included.
inline constexpr std::chrono::seconds oneShotTimeout{15};
// Redirects followed before a request fails.
inline constexpr int oneShotMaxRedirects = 5;
inline constexpr const char* oneShotUserAgent = "tavlostream/1.0.0";

// What the clients take of an absolute URL.
struct OneShotUrl {
    std::string scheme;       // lower case
    std::string host;         // as written, without brackets around an IPv6 literal
    std::string port;         // the URL's, or the default port passed to parseOneShotUrl
    bool portGiven = false;   // the URL names a port
    std::string pathAndQuery; // segments as written ("/" when none), then the URL's query
    bool hasQuery = false;    // the URL carries a non-empty query
};

// False when the text does not parse as a URI.
bool parseOneShotUrl(const std::string& url, const std::string& defaultPort, OneShotUrl& out);

// The scheme of a URL in lower case; empty when it has none or does not parse.
std::string schemeOfUrl(const std::string& url);

// Host and port as written in a request line or a Host header: an IPv6 literal in brackets, the port
// only when withPort is set.
std::string authorityText(const std::string& host, const std::string& port, bool withPort);

// The entries as name=value pairs joined by "&", both sides form-encoded, in map order.
std::string encodeFormFields(const std::map<std::string, std::string>& params);

// Whether a request to host goes through the proxy.
bool useProxyFor(const ProxyConfig& proxy, const std::string& host);

// "Basic " and the base64 of user name ":" password; empty when both are empty.
std::string proxyAuthorizationValue(const ProxyConfig& proxy);

// The status line and header lines of a response joined by "\r\n", without the final blank line.
std::string responseHeadText(const boost::beast::http::response<boost::beast::http::string_body>& res);

// 301, 302, 303, 307 and 308.
bool isRedirectStatus(unsigned status);

// The Location reference resolved against the URL it came from; false when either does not parse.
bool resolveRedirect(const std::string& base, const std::string& location, std::string& out);

// Host names compared as DNS names are, without regard to case.
bool sameHost(const std::string& a, const std::string& b);

// Everything a client needs to start one hop of a request.
struct OneShotHop {
    std::string url;
    boost::beast::http::verb verb = boost::beast::http::verb::get;
    std::shared_ptr<std::map<std::string, std::string>> params;
    std::shared_ptr<std::map<std::string, std::string>> headers;
    ProxyConfig proxy;
    std::function<void()> heldCallback;
    std::function<void()> onError;
    std::function<void(std::string&, std::string&)> onResponse;
    int redirects = 0;
    std::chrono::steady_clock::time_point deadlineAt;
};

// Starts the next hop of a redirected request on a new client of its scheme's class ("https" gives
// the TLS client, anything else the plain one). Runs on the strand.
void startRedirectHop(boost::asio::io_context& ioContext, boost::asio::io_context::strand& strand,
                      const std::shared_ptr<boost::asio::ssl::context>& tlsContext, OneShotHop hop);
