#pragma once

// A request as the routes see it, and what its request line asks for.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "http/HeaderFields.h"

// What a request line asks for, as the request classifier reads it (4, 5 and 10 are unused).
enum class RequestCode : int {
    Source = 0,
    LegacyMetadata = 1,
    ModernMetadata = 2,
    Get = 3,
    SSEMetadata = 6,
    CORSPreflight = 7,
    MetadataHistory = 8,
    MountHealth = 9,
    PlaylistM3U = 11,
    PlaylistPLS = 12,
    PlaylistXSPF = 13,
    StatusJSON = 14,
    StatusXSL = 15,
    ListClients = 16,
    ListMounts = 17,
    Stats = 18,
    Manage = 19,
    BadRequest = 20,
};

// One request and its answer's bookkeeping, apart from the connection it came on. The request handler
// starts every request with a fresh one and hands it to the session that takes the connection over.
struct Request {
    // First word of the request line, as sent.
    std::string method;
    // The target before "?", percent-decoded, aliases applied; for mount sub-resources the mount.
    std::string path;
    // The mount of SOURCE, PUT and POST requests.
    std::string mount;
    std::string queryString;
    // Filled on demand from queryString (parseQueryString).
    std::map<std::string, std::string> queryParams;
    // The request line trimmed of white space at both ends.
    std::string requestLine;
    // Third word of the request line; empty when the line has fewer than three.
    std::string httpVersion;
    // Names lower-cased.
    HeaderFields headers;
    uint64_t listenerId = 0;
    // Fallback hops taken so far.
    uint16_t fallbackDepth = 0;
    // A HEAD request: string answers carry their Content-Length but no body.
    bool headRequest = false;
    // Whether the connection stays open after the answer.
    bool keepAlive = false;
    // Status of the answer's head; 0 until one is built.
    int statusCode = 0;
    // Body bytes of the answer, for the access-log line.
    uint64_t bodyBytes = 0;
};

// A request made inside the server (relays, file sources): its line (and the version it names), path and
// any headers.
Request internalRequest(std::string requestLine, std::string path, HeaderFields headers = {});

// The fields of a request's header block as received (the lines after the request line): lines end at
// every CR and every LF, a line without a colon is passed over, names are trimmed and lower-cased in
// ASCII, values trimmed, and of a repeated name the last value stays. The server reads them in the pass
// that decides the framing (readHeaderBlock).
HeaderFields parseRequestHeaders(std::string_view block);

// A request header's value, or "-" when the request lacks it (the access-log fields); the value stays
// valid while the request's headers are unchanged.
std::string_view headerOrDash(const Request& request, const char* name);
