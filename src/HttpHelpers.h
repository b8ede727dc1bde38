#pragma once

// Small HTTP and path helpers shared by every layer: base64, Basic credentials, percent-decoding,
// path checks, header blocks and lookups, dates, URLs and the MIME type tables.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <uriparser/Uri.h>

// Name of the request header that tells the scheme a reverse proxy received.
inline const std::string X_FORWARDED_PROTO = "X-Forwarded-Proto";

std::string base64Encode(const std::string& bytes);
std::string base64Decode(const std::string& text);

// The Basic credentials of the request headers. Malformed: a header with no Basic scheme, two of them,
// or a decoded text without ":".
struct BasicCredentials {
    enum class State { Absent, Malformed, Read };
    State state = State::Absent;
    std::string user;
    std::string password;
};
// The credentials of an Authorization header's value, Absent for none (nullptr).
BasicCredentials basicCredentialsOf(const std::string* authorization);
template <class Headers>
BasicCredentials readBasicCredentials(const Headers& headers) {
    const auto it = headers.find("authorization");
    return basicCredentialsOf(it != headers.end() ? &it->second : nullptr);
}

// The value of one hexadecimal digit (either letter case), or -1.
int hexValue(char c);

// Decodes %XX escapes. A bad escape, or %25, sets ok to false and returns the input unchanged.
std::string percentDecode(const std::string& input, bool& ok);

// Removes "../" and dot-dot-backslash sequences from a path taken from a request, in place.
void sanitizePath(std::string& path);

// True when every element of directory is matched by the leading elements of path (equal paths count).
// Elements compare as written: callers pass canonical paths when links or dot segments may differ.
bool isPathWithin(const std::string& path, const std::string& directory);

// Whether c is white space in the classic locale: space, tab, line feed, vertical tab, form feed or
// carriage return.
bool isAsciiSpace(char c);

// text without that white space at either end.
std::string_view trimAsciiSpace(std::string_view text);

// Where the line that holds text[from] ends: the first CR or LF at or after from, or npos when there is
// none. Two scans of the line, where a search for either byte would make a call per byte.
std::size_t findLineEnd(std::string_view text, std::size_t from);

// Adds the "name: value" lines of a header block to headers (names lower-cased, both trimmed).
void parseHeaderBlock(std::string_view block, std::map<std::string, std::string>& headers);

// The value stored under name (a lower-case header name), or nullptr when there is none.
template <class Headers>
const std::string* findHeader(const Headers& headers, const char* name) {
    const auto it = headers.find(name);
    return it != headers.end() ? &it->second : nullptr;
}

// A copy of the value stored under name (a lower-case header name), or fallback when there is none.
template <class Headers>
std::string headerOr(const Headers& headers, const char* name, const char* fallback = "") {
    const std::string* value = findHeader(headers, name);
    return value != nullptr ? *value : std::string(fallback);
}

// Whether a URL from outside (an encoder's ice-url, artwork) may become a link on our pages: only when it
// starts with "http://" or "https://" (scheme in any case). Other schemes ("javascript:", "data:") would
// run or load in the page's origin.
bool isWebUrl(const std::string& url);

// The current time as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string httpDateNow();
// The same text, made once per second in this thread: valid until this thread's next call.
const std::string& httpDateText();

// The decimal digits of an integer appended to out, as std::to_string writes them.
template <typename Integer>
void appendDecimal(std::string& out, Integer value) {
    char digits[24];
    const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
}

// An absolute URL of one of our own resources; icecast.base-url replaces scheme, host and port.
std::string makeAbsoluteUrl(bool tls, uint16_t port, const std::string& host, const std::string& path);

// A URL with its uriparser parse; the parse points into text, which must stay in place while it is used.
struct ParsedUri {
    std::string text;
    UriUriA uri{};
    bool valid = false;
};

// The path of a parsed URL, segments still percent-encoded, each preceded by "/".
std::string uriPathToString(const ParsedUri& parsed);

// The text of one part of a parsed URI; empty when the part is absent.
std::string uriRangeText(const UriTextRangeA& range);

const std::string& mimeTypeForExtension(const std::string& extension);
const std::string& extensionForMimeType(const std::string& mimeType);

// The media type part of a Content-Type value ("text/html; charset=UTF-8" gives "text/html").
std::string mimeTypeFromContentType(const std::string& contentType);

// The two fixed tables between extensions and MIME types.
const std::map<std::string, std::string>& mimeTypesByExtension();
const std::map<std::string, std::string>& extensionsByMimeType();
