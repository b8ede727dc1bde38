#pragma once

// Pieces shared by the one-shot clients: reading a URL, the request target and headers, form
// encoding, the proxy decision and credentials, and the response head. The one-shot clients follow no
// redirect; resolving a Location is here for the streaming client, which does.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "NetworkConfig.h"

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

// The Location reference resolved against the URL it came from; false when either does not parse.
bool resolveRedirect(const std::string& base, const std::string& location, std::string& out);

// Host names compared as DNS names are, without regard to case.
bool sameHost(const std::string& a, const std::string& b);

// The schemes every outgoing fetch takes (lower case, as parseOneShotUrl gives them): http and https.
bool isFetchableScheme(const std::string& scheme);

// Whether both URLs name the same origin: the same http or https scheme, host (without regard to case)
// and port (the scheme's default when none is written). False when either does not parse.
bool sameOrigin(const std::string& a, const std::string& b);
