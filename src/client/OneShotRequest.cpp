// Pieces shared by the one-shot clients: URL parsing, authority and form text, the proxy decision
// and credentials, the response head, and redirect resolution.

#include "client/OneShotRequest.h"

#include <cctype>
#include <sstream>
#include <vector>

#include <boost/beast/http/write.hpp>
#include <uriparser/Uri.h>

#include "HttpHelpers.h"
#include "TextChars.h"
#include "client/BeastHTTPClient.h"

namespace {

// A parsed URI whose members are freed with it.
class UriHolder {
public:
    // The parsed ranges point into the caller's text instead of copying it, so that string must
    // outlive the holder and stay unchanged while the holder is read.
    explicit UriHolder(const std::string& text) {
        const char* errorPos = nullptr;
        valid = uriParseSingleUriA(&uri, text.c_str(), &errorPos) == URI_SUCCESS;
    }
    ~UriHolder() { uriFreeUriMembersA(&uri); }
    UriHolder(const UriHolder&) = delete;
    UriHolder& operator=(const UriHolder&) = delete;

    // Zeroed first, so the destructor has a defined structure to free even when parsing fails.
    UriUriA uri{};
    bool valid = false;
};

} // namespace

// Returns before touching out when the text does not parse. After a success every field has been
// overwritten, so out can be reused between calls.
bool parseOneShotUrl(const std::string& url, const std::string& defaultPort, OneShotUrl& out) {
    UriHolder parsed(url);
    if (!parsed.valid) {
        return false;
    }
    out.scheme = asciiLowerCopy(uriRangeText(parsed.uri.scheme));
    out.host = uriRangeText(parsed.uri.hostText);
    const std::string port = uriRangeText(parsed.uri.portText);
    out.portGiven = !port.empty();
    out.port = out.portGiven ? port : defaultPort;
    out.pathAndQuery.clear();
    // The parser keeps segments without their slashes, so each gets one back: "/a/b" arrives as
    // "a" and "b". A fragment is never copied, which keeps it out of the request target.
    for (const UriPathSegmentA* segment = parsed.uri.pathHead; segment != nullptr; segment = segment->next) {
        out.pathAndQuery.push_back('/');
        out.pathAndQuery += uriRangeText(segment->text);
    }
    if (out.pathAndQuery.empty()) {
        out.pathAndQuery = "/";
    }
    const std::string query = uriRangeText(parsed.uri.query);
    out.hasQuery = !query.empty();
    if (out.hasQuery) {
        out.pathAndQuery += "?" + query;
    }
    return true;
}

std::string schemeOfUrl(const std::string& url) {
    UriHolder parsed(url);
    return parsed.valid ? asciiLowerCopy(uriRangeText(parsed.uri.scheme)) : std::string();
}

std::string authorityText(const std::string& host, const std::string& port, bool withPort) {
    // A colon can only mean an IPv6 literal here, so host must come without port or brackets:
    // "::1" with port "8080" gives "[::1]:8080".
    std::string text = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (withPort) {
        text += ":" + port;
    }
    return text;
}

std::string encodeFormFields(const std::map<std::string, std::string>& params) {
    std::string form;
    for (const auto& [name, value] : params) {
        // Every entry adds at least "=", so form is empty only before the first one, even if that
        // has an empty name and value.
        if (!form.empty()) {
            form.push_back('&');
        }
        form += BeastHTTPClient::encodeFormValue(name) + "=" + BeastHTTPClient::encodeFormValue(value);
    }
    return form;
}

bool useProxyFor(const ProxyConfig& proxy, const std::string& host) {
    return !proxy.host.empty() && !proxy.isExcluded(host);
}

std::string proxyAuthorizationValue(const ProxyConfig& proxy) {
    // One of the two is enough for credentials: user "u" without a password encodes "u:".
    if (proxy.username.empty() && proxy.password.empty()) {
        return {};
    }
    return "Basic " + base64Encode(proxy.username + ":" + proxy.password);
}

std::string responseHeadText(const boost::beast::http::response<boost::beast::http::string_body>& res) {
    std::ostringstream out;
    // Writes only the status line and fields; the body is left out.
    out << res.base();
    std::string head = out.str();
    // The writer ends the block with the blank line; a block without fields ends in one "\r\n" pair.
    while (head.size() >= 2 && head.compare(head.size() - 2, 2, "\r\n") == 0) {
        head.resize(head.size() - 2);
    }
    return head;
}

bool resolveRedirect(const std::string& base, const std::string& location, std::string& out) {
    // Both holders must live until the result has been written out, because the resolved URI can
    // still refer to text of either input.
    UriHolder baseUri(base);
    UriHolder reference(location);
    if (!baseUri.valid || !reference.valid) {
        return false;
    }
    UriUriA absolute{};
    if (uriAddBaseUriA(&absolute, &reference.uri, &baseUri.uri) != URI_SUCCESS) {
        uriFreeUriMembersA(&absolute);
        return false;
    }
    int required = 0;
    bool ok = uriToStringCharsRequiredA(&absolute, &required) == URI_SUCCESS;
    if (ok) {
        // The required count leaves out the terminating null, hence the extra character here and
        // in the limit passed below.
        std::vector<char> text(static_cast<std::size_t>(required) + 1);
        ok = uriToStringA(text.data(), &absolute, required + 1, nullptr) == URI_SUCCESS;
        // out changes only on full success, so a caller keeps its old value after a failure.
        if (ok) {
            out.assign(text.data());
        }
    }
    uriFreeUriMembersA(&absolute);
    return ok;
}

bool sameHost(const std::string& a, const std::string& b) { return asciiLowerCopy(a) == asciiLowerCopy(b); }

bool isFetchableScheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

bool sameOrigin(const std::string& a, const std::string& b) {
    OneShotUrl first;
    OneShotUrl second;
    // Parsed with an empty default port because the right one depends on the scheme, known only
    // afterwards. Checking scheme and host of the first URL is enough, since the second must equal
    // them.
    if (!parseOneShotUrl(a, "", first) || !parseOneShotUrl(b, "", second) || !isFetchableScheme(first.scheme) ||
        first.host.empty() || first.scheme != second.scheme || !sameHost(first.host, second.host)) {
        return false;
    }
    const std::string defaultPort = first.scheme == "https" ? "443" : "80";
    return (first.portGiven ? first.port : defaultPort) == (second.portGiven ? second.port : defaultPort);
}
