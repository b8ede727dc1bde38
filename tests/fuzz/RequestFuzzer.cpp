// Feeds arbitrary bytes through request intake: request-line classification, the header block, the query
// and the mount-name check, the steps a client controls before any handler runs.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "HttpHelpers.h"
#include "ServerConfig.h"
#include "routing/Request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto lineEnd = input.find('\n');
    const std::string line = input.substr(0, lineEnd);
    const std::string block = lineEnd == std::string::npos ? std::string() : input.substr(lineEnd + 1);

    auto classified = classifyRequest(line, *getConfig());
    const int code = static_cast<int>(classified.code);
    if (code < 0 || code > 20) {
        __builtin_trap();
    }
    parseQueryString(classified.request.queryString, classified.request.queryParams);
    std::map<std::string, std::string> headers;
    parseHeaderBlock(block, headers);
    (void)isValidMountName(classified.request.path);
    return 0;
}
