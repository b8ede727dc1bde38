#pragma once

// Reading a request line and its query into a request, before any route sees it.

#include <map>
#include <string>
#include <string_view>

#include "http/Request.h"

class ServerConfig;

struct ClassifiedRequest {
    RequestCode code = RequestCode::BadRequest;
    Request request;
};

// Reads a request line (line feed and any carriage return included) into its code and the request's
// method, path, mount, query string, version, head flag and trimmed line, with the aliases and the
// status-page setting of config.
ClassifiedRequest classifyRequest(std::string_view line, const ServerConfig& config);
// The same into request, which must be fresh (as a default-made Request): the connection's own, so that
// nothing is moved; returns the code.
RequestCode classifyRequest(std::string_view line, const ServerConfig& config, Request& request);

// Adds the parameters of query to params: pieces split at "&", each exactly "key=value", the key
// lower-cased, both trimmed and unescaped; a later key replaces an earlier one.
void parseQueryString(const std::string& query, std::map<std::string, std::string>& params);
// The same from the request's own query string into its queryParams.
void parseQueryString(Request& request);
// Replaces the request's query parameters by those of a form body. The request keeps neither text: its
// query string ends empty, and body gets what the query string held.
void takeFormFields(Request& request, std::string& body);

// Whether the connection stays open after the answer. HTTP/1.1 keeps it unless "connection" is
// "close"; other versions only with "keep-alive". A source's refusal closes (its audio follows the
// head), as does a legacy metadata update (encoders read its answer to the end) and a bad request.
bool keepAliveFor(RequestCode code, const Request& request);

// A path that may name a mount or a file: no NUL, control byte or backslash, no "." or ".." segment.
// Such a path is refused, never cleaned into another one.
bool isSafeRequestPath(const std::string& path);

// Whether a mount name from a request may be used: "/" followed by non-empty segments, none of them
// "." or "..", and no NUL, control byte or backslash anywhere.
bool isValidMountName(const std::string& mount);
