// The request apart from its connection: classification of a request line, the query parameters and
// the keep-alive rule, all pure, so that the route table can be checked without a socket.

#include "routing/Request.h"

#include <cstring>
#include <string_view>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <uriparser/Uri.h>

#include "HttpHelpers.h"
#include "ServerConfig.h"

namespace {

// Segments of a path split at "/", runs of "/" counting as one; the leading "/" gives an empty first one.
std::vector<std::string> pathSegments(const std::string& path) {
    std::vector<std::string> segments;
    // "/live/metadata" gives "", "live" and "metadata", so a path needs at least three segments to
    // name something below its first level. A trailing "/" adds an empty last segment: "/live/"
    // has three as well.
    boost::algorithm::split(segments, path, boost::algorithm::is_any_of("/"), boost::algorithm::token_compress_on);
    return segments;
}

void removeFirst(std::string& text, const std::string& needle) {
    if (const auto pos = text.find(needle); pos != std::string::npos) {
        text.erase(pos, needle.size());
    }
}

bool hasControlByteOrBackslash(std::string_view text) {
    for (const char c : text) {
        // Where char is signed, the bytes of UTF-8 names from 0x80 up would be negative and count
        // as control bytes without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '\\') {
            return true;
        }
    }
    return false;
}

// uriparser's unescaping: %XX decoded, "+" as a blank, line breaks as one line feed; a decoded NUL
// ends the text.
void unescapeQueryText(std::string& text) {
    if (text.empty()) {
        return;
    }
    uriUnescapeInPlaceExA(text.data(), URI_TRUE, URI_BR_TO_LF);
    // Unescaping only ever shortens the text, in place; the resize drops the stale bytes behind
    // the new end.
    text.resize(std::strlen(text.c_str()));
}

void applyPathAliases(std::string& target, const ServerConfig& config) {
    // Aliases go first, so that a target they leave as "/" still gets the start page.
    config.resolveAlias(target);
    if (target == "/") {
        target = config.icecastStatusPage ? "/status.xsl" : "/index.html";
    }
}

RequestCode classifyGet(Request& request) {
    std::string& path = request.path;
    // Must come before the mount routes: "/admin/metadata" has "metadata" as its second level and
    // would otherwise be taken for the metadata stream of a mount "/admin".
    if (path.find("/admin/metadata") != std::string::npos) {
        return RequestCode::LegacyMetadata;
    }
    const auto segments = pathSegments(path);
    if (!isSafeRequestPath(path)) {
        return RequestCode::BadRequest;
    }
    // Returning here for short paths also guarantees that segments[2] exists below.
    if (segments.size() <= 2) {
        if (path == "/status-json.xsl") {
            return RequestCode::StatusJSON;
        }
        if (path == "/status.xsl") {
            return RequestCode::StatusXSL;
        }
        return RequestCode::Get;
    }
    const std::string& s1 = segments[1];
    const std::string& s2 = segments[2];
    static const std::map<std::string, RequestCode> mountRoutes = {
        {"metadata", RequestCode::SSEMetadata},   {"metadata-history", RequestCode::MetadataHistory},
        {"health", RequestCode::MountHealth},     {"listen.m3u", RequestCode::PlaylistM3U},
        {"listen.pls", RequestCode::PlaylistPLS}, {"listen.xspf", RequestCode::PlaylistXSPF},
    };
    // Only the second level is looked up, and the path is then cut to the mount: "/live/health"
    // leaves "/live" in request.path, which is where the route finds it, as request.mount is not
    // set for a GET. These names win over the admin ones below, so "/admin/health" asks for the
    // mount "/admin".
    if (const auto route = mountRoutes.find(s2); route != mountRoutes.end()) {
        path = "/" + s1;
        return isValidMountName(path) ? route->second : RequestCode::BadRequest;
    }
    if (s1 == "admin") {
        if (s2 == "listclients") {
            return RequestCode::ListClients;
        }
        if (s2 == "listmounts") {
            return RequestCode::ListMounts;
        }
        if (s2 == "stats") {
            return RequestCode::Stats;
        }
    }
    return RequestCode::Get;
}

RequestCode classifyPost(Request& request) {
    const auto segments = pathSegments(request.path);
    if (segments.size() <= 2) {
        return RequestCode::BadRequest;
    }
    // The last segment chooses the route here, not the second as in classifyGet(), so a mount may
    // have several levels: "/a/b/metadata" updates "/a/b".
    const std::string& last = segments.back();
    RequestCode code = RequestCode::BadRequest;
    if (last == "manage") {
        code = RequestCode::Manage;
    } else if (last == "metadata") {
        code = RequestCode::ModernMetadata;
    } else {
        return RequestCode::BadRequest;
    }
    // The search runs from the end, so a mount that itself contains the word is cut at the right
    // place: "/metadata/metadata" gives "/metadata". A doubled "/" before the last word leaves a
    // trailing one on the mount, which the check below refuses.
    request.mount = request.path.substr(0, request.path.rfind("/" + last));
    // Checked before cleaning, so that a name with dot segments is refused rather than rewritten.
    if (!isValidMountName(request.mount)) {
        return RequestCode::BadRequest;
    }
    sanitizePath(request.mount);
    return code;
}

// Fills request step by step while it decides, so a request that ends as BadRequest may still
// carry its method, path and query.
RequestCode classifyInto(const std::string& line, const ServerConfig& config, Request& request) {
    std::vector<std::string> words;
    boost::algorithm::split(words, line, boost::algorithm::is_any_of(" "), boost::algorithm::token_compress_on);
    request.method = words.empty() ? std::string() : words[0];
    request.headRequest = request.method == "HEAD";

    std::string target;
    // A line with fewer than three words keeps the default version, and its target becomes "/".
    // The version is trimmed because the last word still carries the line end, and keepAliveFor()
    // compares it exactly.
    if (words.size() >= 3) {
        target = words[1];
        request.httpVersion = boost::algorithm::trim_copy(words[2]);
    }
    if (target.empty()) {
        target = "/";
    } else if (target.front() != '/') {
        // A target without a leading "/" gets one, as isValidMountName() demands it: "SOURCE live
        // HTTP/1.0" names the mount "/live".
        target.insert(target.begin(), '/');
    }

    std::string& path = request.path;
    // Split before decoding, so that an escaped "?" (%3F) stays part of the path. The query is
    // kept escaped for parseQueryString().
    if (const auto question = target.find('?'); question != std::string::npos) {
        path = target.substr(0, question);
        request.queryString = target.substr(question + 1);
    } else {
        path = target;
    }

    // An escaped line break must never reach the decoded path.
    removeFirst(path, "%0A");
    removeFirst(path, "%0D");
    bool decoded = true;
    // Decoding comes before the aliases and the path checks, so these see dot segments and control
    // bytes even when they were sent escaped.
    path = percentDecode(path, decoded);
    if (!decoded) {
        return RequestCode::BadRequest;
    }
    applyPathAliases(path, config);

    const std::string& method = request.method;
    if (method == "GET" || method == "HEAD") {
        return classifyGet(request);
    }
    if (method == "SOURCE" || method == "PUT") {
        request.mount = path;
        return isValidMountName(request.mount) ? RequestCode::Source : RequestCode::BadRequest;
    }
    if (method == "POST") {
        return classifyPost(request);
    }
    if (method == "OPTIONS") {
        return RequestCode::CORSPreflight;
    }
    return RequestCode::BadRequest;
}

} // namespace

bool isSafeRequestPath(const std::string& path) {
    if (hasControlByteOrBackslash(path)) {
        return false;
    }
    for (const auto& segment : pathSegments(path)) {
        // Only whole segments count: "/a/../b" is refused while "/a..b" passes. Empty segments are
        // allowed here, unlike in isValidMountName().
        if (segment == "." || segment == "..") {
            return false;
        }
    }
    return true;
}

// Builds a request without classifying it: the path is taken as given, with no decoding, alias or
// check, and the fields not set here keep their defaults.
Request internalRequest(std::string requestLine, std::string path, std::map<std::string, std::string> headers) {
    Request request;
    request.requestLine = std::move(requestLine);
    request.path = std::move(path);
    request.headers = std::move(headers);
    return request;
}

ClassifiedRequest classifyRequest(const std::string& line, const ServerConfig& config) {
    ClassifiedRequest out;
    out.code = classifyInto(line, config, out.request);
    // Set whatever the code is, so a refused request has its line too.
    out.request.requestLine = boost::algorithm::trim_copy(line);
    return out;
}

void parseQueryString(const std::string& query, std::map<std::string, std::string>& params) {
    std::vector<std::string> pieces;
    boost::algorithm::split(pieces, query, boost::algorithm::is_any_of("&"));
    for (const auto& piece : pieces) {
        if (piece.empty()) {
            continue;
        }
        std::vector<std::string> parts;
        boost::algorithm::split(parts, piece, boost::algorithm::is_any_of("="));
        // "a=" has two parts and is kept with an empty value; "a" and "a=b=c" are skipped.
        if (parts.size() != 2) {
            continue;
        }
        std::string key = boost::algorithm::to_lower_copy(parts[0]);
        boost::algorithm::trim(key);
        std::string value = boost::algorithm::trim_copy(parts[1]);
        // Unescaped only after splitting and trimming, so that an escaped "&" or "=" stays data
        // and blanks written as "+" survive: "+x+" becomes " x ".
        unescapeQueryText(key);
        unescapeQueryText(value);
        params[key] = value;
    }
}

bool keepAliveFor(RequestCode code, const Request& request) {
    // These codes close the connection whatever the client's header says.
    if (code == RequestCode::Source || code == RequestCode::LegacyMetadata || code == RequestCode::BadRequest) {
        return false;
    }
    std::string connection;
    // The map is searched by exact key, so header names must be stored in lower case. The whole
    // value is compared below; a list such as "keep-alive, x" does not match.
    if (const auto it = request.headers.find("connection"); it != request.headers.end()) {
        connection = boost::algorithm::to_lower_copy(it->second);
    }
    if (request.httpVersion == "HTTP/1.1") {
        return connection != "close";
    }
    return connection == "keep-alive";
}

bool isValidMountName(const std::string& mount) {
    if (mount.size() < 2 || mount.front() != '/' || hasControlByteOrBackslash(mount)) {
        return false;
    }
    std::size_t start = 1;
    // The "<=" gives a trailing "/" one more round: for "/live/" start reaches 6, the size, and
    // the empty segment found there refuses the name. Without a trailing "/" start ends at size +
    // 1 and the loop stops.
    while (start <= mount.size()) {
        auto end = mount.find('/', start);
        if (end == std::string::npos) {
            end = mount.size();
        }
        const std::string_view segment(mount.data() + start, end - start);
        if (segment.empty() || segment == "." || segment == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

std::string headerOrDash(const Request& request, const char* name) {
    const auto it = request.headers.find(name);
    // The dash stands only for a missing header; one that is present but empty gives an empty
    // string.
    return it != request.headers.end() ? it->second : "-";
}
