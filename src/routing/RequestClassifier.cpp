// The request apart from its connection: classification of a request line, the query parameters and
// the keep-alive rule, all pure, so that the route table can be checked without a socket.

#include "routing/RequestClassifier.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <functional>
#include <string_view>

#include <boost/algorithm/string/case_conv.hpp>
#include <uriparser/Uri.h>

#include "HttpHelpers.h"
#include "ServerConfig.h"

namespace {

// Calls visit with each piece of text split at separator, runs of it counting as one: a leading or
// trailing separator gives an empty first or last piece, and an empty text one empty piece. Stops when
// visit returns false.
// The texts are a request line and its path, a few dozen bytes: a plain loop over them costs less than
// a library search per piece.
template <typename Visit>
void forEachPiece(std::string_view text, char separator, Visit&& visit) {
    const char* at = text.data();
    const char* const end = at + text.size();
    while (true) {
        const char* const start = at;
        while (at != end && *at != separator) {
            ++at;
        }
        if (!visit(std::string_view(start, static_cast<std::size_t>(at - start)))) {
            return;
        }
        if (at == end) {
            return;
        }
        while (at != end && *at == separator) {
            ++at;
        }
        if (at == end) {
            visit(std::string_view());
            return;
        }
    }
}

// The first pieces of text (as forEachPiece splits it) and how many pieces it has in all.
template <std::size_t N>
std::size_t firstPieces(std::string_view text, char separator, std::array<std::string_view, N>& pieces) {
    std::size_t count = 0;
    forEachPiece(text, separator, [&](std::string_view piece) {
        if (count < N) {
            pieces[count] = piece;
        }
        ++count;
        return true;
    });
    return count;
}

void removeFirst(std::string& text, std::string_view needle) {
    if (const auto pos = text.find(needle); pos != std::string::npos) {
        text.erase(pos, needle.size());
    }
}

bool hasControlByteOrBackslash(std::string_view text) {
    for (const char c : text) {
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
    text.resize(std::strlen(text.c_str()));
}

void applyPathAliases(std::string& target, const ServerConfig& config) {
    config.resolveAlias(target);
    if (target == "/") {
        target = config.icecastStatusPage ? "/status.xsl" : "/index.html";
    }
}

RequestCode classifyGet(Request& request) {
    std::string& path = request.path;
    if (path.find("/admin/metadata") != std::string::npos) {
        return RequestCode::LegacyMetadata;
    }
    if (!isSafeRequestPath(path)) {
        return RequestCode::BadRequest;
    }
    std::array<std::string_view, 3> segments;
    if (firstPieces(path, '/', segments) <= 2) {
        using namespace std::string_view_literals;
        if (path == "/status-json.xsl"sv) {
            return RequestCode::StatusJSON;
        }
        if (path == "/status.xsl"sv) {
            return RequestCode::StatusXSL;
        }
        return RequestCode::Get;
    }
    const std::string_view s1 = segments[1];
    const std::string_view s2 = segments[2];
    static const std::map<std::string, RequestCode, std::less<>> mountRoutes = {
        {"metadata", RequestCode::SSEMetadata},   {"metadata-history", RequestCode::MetadataHistory},
        {"health", RequestCode::MountHealth},     {"listen.m3u", RequestCode::PlaylistM3U},
        {"listen.pls", RequestCode::PlaylistPLS}, {"listen.xspf", RequestCode::PlaylistXSPF},
    };
    if (const auto route = mountRoutes.find(s2); route != mountRoutes.end()) {
        std::string mount;
        mount.reserve(s1.size() + 1);
        mount += '/';
        mount += s1;
        path = std::move(mount);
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
    std::string_view lastPiece;
    std::size_t count = 0;
    forEachPiece(request.path, '/', [&](std::string_view piece) {
        lastPiece = piece;
        ++count;
        return true;
    });
    if (count <= 2) {
        return RequestCode::BadRequest;
    }
    const std::string last(lastPiece);
    RequestCode code = RequestCode::BadRequest;
    if (last == "manage") {
        code = RequestCode::Manage;
    } else if (last == "metadata") {
        code = RequestCode::ModernMetadata;
    } else {
        return RequestCode::BadRequest;
    }
    request.mount = request.path.substr(0, request.path.rfind("/" + last));
    // Checked before cleaning, so that a name with dot segments is refused rather than rewritten.
    if (!isValidMountName(request.mount)) {
        return RequestCode::BadRequest;
    }
    sanitizePath(request.mount);
    return code;
}

RequestCode classifyInto(std::string_view line, const ServerConfig& config, Request& request) {
    std::array<std::string_view, 3> words;
    const std::size_t wordCount = firstPieces(line, ' ', words);
    const std::string_view method = words[0];
    request.method = method;
    request.headRequest = method == "HEAD";

    // The target is split at its first "?" and taken apart as a view: the path is the one copy made.
    std::string_view target;
    if (wordCount >= 3) {
        target = words[1];
        request.httpVersion = trimAsciiSpace(words[2]);
    }
    std::string& path = request.path;
    const auto question = target.find('?');
    const std::string_view pathPart = target.substr(0, question);
    if (question != std::string_view::npos) {
        request.queryString = target.substr(question + 1);
    }
    if (target.empty() || target.front() != '/') {
        path.reserve(pathPart.size() + 1);
        path = '/';
        path += pathPart;
    } else {
        path = pathPart;
    }

    // Without a "%" there is nothing to decode.
    if (path.find('%') != std::string::npos) {
        // An escaped line break must never reach the decoded path.
        removeFirst(path, "%0A");
        removeFirst(path, "%0D");
        bool decoded = true;
        path = percentDecode(path, decoded);
        if (!decoded) {
            return RequestCode::BadRequest;
        }
    }
    applyPathAliases(path, config);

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
    bool safe = true;
    forEachPiece(path, '/', [&](std::string_view segment) {
        safe = segment != "." && segment != "..";
        return safe;
    });
    return safe;
}

ClassifiedRequest classifyRequest(std::string_view line, const ServerConfig& config) {
    ClassifiedRequest out;
    out.code = classifyRequest(line, config, out.request);
    return out;
}

RequestCode classifyRequest(std::string_view line, const ServerConfig& config, Request& request) {
    const RequestCode code = classifyInto(line, config, request);
    request.requestLine = trimAsciiSpace(line);
    return code;
}

void parseQueryString(const std::string& query, std::map<std::string, std::string>& params) {
    const std::string_view text(query);
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('&', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view piece = text.substr(start, end - start);
        start = end + 1;
        // Exactly one "=" in the piece.
        const auto equals = piece.find('=');
        if (equals == std::string_view::npos || piece.find('=', equals + 1) != std::string_view::npos) {
            continue;
        }
        std::string key(trimAsciiSpace(piece.substr(0, equals)));
        for (char& c : key) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        std::string value(trimAsciiSpace(piece.substr(equals + 1)));
        unescapeQueryText(key);
        unescapeQueryText(value);
        params[std::move(key)] = std::move(value);
    }
}

void parseQueryString(Request& request) {
    parseQueryString(request.queryString, request.queryParams);
}

void takeFormFields(Request& request, std::string& body) {
    request.queryString.swap(body);
    request.queryParams.clear();
    parseQueryString(request);
    // The form's text is not kept past its fields.
    std::string().swap(request.queryString);
}

bool keepAliveFor(RequestCode code, const Request& request) {
    if (code == RequestCode::Source || code == RequestCode::LegacyMetadata || code == RequestCode::BadRequest) {
        return false;
    }
    // Compared in ASCII lower case, as the C locale that the process keeps lowers.
    std::string_view connection;
    if (const auto it = request.headers.find("connection"); it != request.headers.end()) {
        connection = it->second;
    }
    const auto isLowered = [connection](std::string_view lowered) {
        return std::equal(connection.begin(), connection.end(), lowered.begin(), lowered.end(), [](char a, char b) {
            return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        });
    };
    if (request.httpVersion == "HTTP/1.1") {
        return !isLowered("close");
    }
    return isLowered("keep-alive");
}

bool isValidMountName(const std::string& mount) {
    if (mount.size() < 2 || mount.front() != '/' || hasControlByteOrBackslash(mount)) {
        return false;
    }
    std::size_t start = 1;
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
