// Hand-written splits of request paths and origin playlist links into mount and file.

#include "routing/PathMatch.h"

#include <algorithm>
#include <cstring>

#include "HttpHelpers.h"
#include "TextChars.h"

namespace {

constexpr std::string_view lineEnds = "\r\n";

// The part of the path behind its last line end: nothing before a line end can belong to a match that
// runs to the end of the path. One backward scan per byte value, where a search for either byte would
// make a call per byte.
std::string_view lastLine(std::string_view path) {
    if (path.empty()) {
        return path;
    }
    std::size_t behind = 0;
    for (const char end : lineEnds) {
        if (const auto* at = static_cast<const char*>(::memrchr(path.data(), end, path.size()))) {
            behind = std::max(behind, static_cast<std::size_t>(at - path.data()) + 1);
        }
    }
    return path.substr(behind);
}

// "/hls", any character but a line end, "m3u8" at pos, right behind a "/".
bool isPlaylistNameAt(std::string_view line, std::size_t pos) {
    static constexpr std::string_view name = "hls.m3u8";
    if (line.size() - pos < name.size()) {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (i == 3 ? isLineEnd(line[pos + i]) : line[pos + i] != name[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

std::optional<HLSSegmentPath> matchHLSSegmentPath(std::string_view path) {
    const std::string_view line = lastLine(path);
    // When no "/" follows the first "/hls/", none follows a later one either: the first one decides.
    const std::size_t prefix = line.find("/hls/");
    if (prefix == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t slash = line.find('/', prefix + 5);
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    return HLSSegmentPath{std::string(line.substr(prefix + 5, slash - prefix - 5)),
                          std::string(line.substr(slash + 1))};
}

std::optional<std::string> matchArtworkMount(std::string_view path) {
    const std::string_view line = lastLine(path);
    const std::size_t prefix = line.find("/art/");
    if (prefix == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t slash = line.find('/', prefix + 5);
    if (slash == std::string_view::npos || line.find('.', slash + 1) == std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(line.substr(prefix + 5, slash - prefix - 5));
}

std::optional<std::string> matchHLSPlaylistMount(std::string_view path) {
    std::size_t begin = 0;
    while (begin < path.size()) {
        std::size_t end = findLineEnd(path, begin);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view line = path.substr(begin, end - begin);
        // The first "/" of the line sees every playlist name that a later one sees: the mount begins there.
        const std::size_t first = line.find('/');
        if (first != std::string_view::npos) {
            for (std::size_t at = line.find('/', first + 1); at != std::string_view::npos;
                 at = line.find('/', at + 1)) {
                if (isPlaylistNameAt(line, at + 1)) {
                    return std::string(line.substr(first + 1, at - first - 1));
                }
            }
        }
        begin = end + 1;
    }
    return std::nullopt;
}

std::optional<TextSpan> originMountSpan(std::string_view path) {
    if (path.substr(0, 5) != "/hls/" || path.find_first_of(lineEnds) != std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t last = path.rfind('/');
    if (last <= 4) {
        return std::nullopt;
    }
    return TextSpan{4, last - 4};
}
