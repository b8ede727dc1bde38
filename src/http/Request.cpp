// Requests the server makes up for itself, and a header read for the access log.

#include "http/Request.h"

#include <string_view>
#include <utility>

#include "HttpHelpers.h"

namespace {

// The third word of a request line (words split at runs of spaces), trimmed; empty when the line has
// fewer than three.
std::string_view thirdWord(std::string_view line) {
    std::size_t start = 0;
    for (int word = 0; word < 2; ++word) {
        const auto end = line.find(' ', start);
        if (end == std::string_view::npos) {
            return {};
        }
        start = line.find_first_not_of(' ', end);
        if (start == std::string_view::npos) {
            return {};
        }
    }
    return trimAsciiSpace(line.substr(start, line.find(' ', start) - start));
}

} // namespace

Request internalRequest(std::string requestLine, std::string path, std::map<std::string, std::string> headers) {
    Request request;
    request.httpVersion = thirdWord(requestLine);
    request.requestLine = std::move(requestLine);
    request.path = std::move(path);
    request.headers = std::move(headers);
    return request;
}

std::string_view headerOrDash(const Request& request, const char* name) {
    const auto it = request.headers.find(name);
    return it != request.headers.end() ? std::string_view(it->second) : std::string_view("-");
}
