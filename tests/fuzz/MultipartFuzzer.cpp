// Feeds arbitrary bytes to the multipart body reader: the first line is a content type (its boundary, if
// any, splits the rest; else the line itself is the delimiter), the rest is the body. Checks that every
// part comes from the body and keeps within the header bound, and that the name of a part matches what
// the pattern "form-data; name=\"(.*?)\"" finds (checked on short values, where a regex is safe).

#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>

#include "routing/MultipartBody.h"

namespace {

// The old matcher, as the reference for short input only: it recurses per character.
std::string referenceName(const std::string& disposition) {
    static const std::regex pattern("form-data; name=\"(.*?)\"");
    std::smatch match;
    return std::regex_search(disposition, match, pattern) ? match[1].str() : std::string();
}

constexpr std::size_t referenceLimit = 1024;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto lineEnd = input.find('\n');
    const std::string line = input.substr(0, lineEnd);
    const std::string body = lineEnd == std::string::npos ? std::string() : input.substr(lineEnd + 1);

    (void)parsePostContentLength(line);
    const auto boundary = multipartBoundary(line);
    const std::string delimiter = boundary ? "--" + *boundary : line.substr(0, 72);
    for (const auto& part : splitMultipartBody(body, delimiter)) {
        if (body.find(part.content) == std::string::npos || body.find(part.name) == std::string::npos) {
            __builtin_trap();
        }
        (void)recogniseImage(part.content);
        if (const auto it = part.headers.find("content-disposition"); it != part.headers.end()) {
            if (it->second.size() > multipartHeaderLimit) {
                __builtin_trap();
            }
            if (it->second.size() <= referenceLimit && part.name != referenceName(it->second)) {
                __builtin_trap();
            }
        }
    }
    if (input.size() <= referenceLimit && formDataName(input) != referenceName(input)) {
        __builtin_trap();
    }
    return 0;
}
