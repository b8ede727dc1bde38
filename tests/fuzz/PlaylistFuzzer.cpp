// Feeds arbitrary bytes to the origin playlist rewrite and to the path splits of the origin cache and the
// HLS routes. The rewrite must keep every line (a line end gives a "\n", no "\r" is left) and leave
// lines that are no links as they were. Each path split must agree with the pattern the routes once
// used, checked on short input, where a regex is safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>

#include <boost/algorithm/string/predicate.hpp>

#include "routing/HTTPSessionFactory.h"
#include "routing/routes/CacheRoutes.h"
#include "routing/PathMatch.h"

namespace {

constexpr std::size_t referenceLimit = 1024;

std::optional<HLSSegmentPath> referenceSegment(const std::string& path) {
    static const std::regex pattern("/hls/(.*?)/(.*?)$");
    std::smatch match;
    if (!std::regex_search(path, match, pattern)) {
        return std::nullopt;
    }
    return HLSSegmentPath{match[1].str(), match[2].str()};
}

std::optional<std::string> referenceArtwork(const std::string& path) {
    static const std::regex pattern("\\/art\\/(.*?)/(.*?)\\.(.*?)$");
    std::smatch match;
    return std::regex_search(path, match, pattern) ? std::optional<std::string>(match[1].str())
                                                   : std::nullopt;
}

std::optional<std::string> referencePlaylist(const std::string& path) {
    static const std::regex pattern("/(.*?)/hls.m3u8");
    std::smatch match;
    return std::regex_search(path, match, pattern) ? std::optional<std::string>(match[1].str())
                                                   : std::nullopt;
}

std::optional<std::string> referenceOriginMount(const std::string& path) {
    static const std::regex pattern("^/hls(/.*)/.*");
    std::smatch match;
    return std::regex_match(path, match, pattern) ? std::optional<std::string>(match[1].str()) : std::nullopt;
}

void checkPathSplits(const std::string& path) {
    const auto segment = matchHLSSegmentPath(path);
    const auto expected = referenceSegment(path);
    if (segment.has_value() != expected.has_value() ||
        (segment && (segment->mount != expected->mount || segment->file != expected->file))) {
        __builtin_trap();
    }
    if (matchArtworkMount(path) != referenceArtwork(path) ||
        matchHLSPlaylistMount(path) != referencePlaylist(path)) {
        __builtin_trap();
    }
    const auto span = originMountSpan(path);
    const auto mount = referenceOriginMount(path);
    if (span.has_value() != mount.has_value() || (span && path.substr(span->begin, span->length) != *mount)) {
        __builtin_trap();
    }
}

std::size_t lineEnds(const std::string& text) {
    std::size_t count = 0;
    for (const char c : text) {
        count += c == '\r' || c == '\n' ? 1 : 0;
    }
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    if (input.size() <= referenceLimit) {
        checkPathSplits(input);
    }
    std::string text = input;
    rewriteOriginPlaylist(text, "/radio", size % 2 == 1, "edge", 8000);
    if (text.find('\r') != std::string::npos || lineEnds(text) != lineEnds(input)) {
        __builtin_trap();
    }
    // Line by line: a line that is no link comes out unchanged, a link comes out pointing here.
    std::size_t inBegin = 0;
    std::size_t outBegin = 0;
    for (;;) {
        const std::size_t inEnd = input.find_first_of("\r\n", inBegin);
        const std::size_t outEnd = text.find('\n', outBegin);
        const std::string in =
            input.substr(inBegin, inEnd == std::string::npos ? std::string::npos : inEnd - inBegin);
        const std::string out =
            text.substr(outBegin, outEnd == std::string::npos ? std::string::npos : outEnd - outBegin);
        const bool link = in.size() >= 4 && boost::algorithm::istarts_with(in, "http");
        if (link ? !boost::algorithm::starts_with(out, std::string(size % 2 == 1 ? "https" : "http") +
                                                           "://edge:8000")
                 : in != out) {
            __builtin_trap();
        }
        if (link && in.size() <= referenceLimit) {
            checkPathSplits(in);
        }
        if (inEnd == std::string::npos || outEnd == std::string::npos) {
            break;
        }
        inBegin = inEnd + 1;
        outBegin = outEnd + 1;
    }
    return 0;
}
