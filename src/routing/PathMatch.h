#pragma once

// The splits of request paths and of origin playlist links into a mount and a file, parsed by hand in one
// pass: the paths come from clients and origins, so no matcher that recurses per character sees them.
// A line end ('\n' or '\r') never belongs to a mount or a file.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

struct HLSSegmentPath {
    std::string mount; // without its leading "/"
    std::string file;
};

// ".../hls/<mount>/<file>": the first "/hls/" and the first "/" after it; the file is the rest of the
// path, "/" included. A path with a line end is read from behind its last one.
std::optional<HLSSegmentPath> matchHLSSegmentPath(std::string_view path);

// The mount of ".../art/<mount>/<name>.<extension>": the first "/art/" and the first "/" after it, with a
// "." somewhere behind that "/". The mount is given without its leading "/". A path with a line end is
// read from behind its last one.
std::optional<std::string> matchArtworkMount(std::string_view path);

// The mount of "/<mount>/hls?m3u8" (any character but a line end in place of the "?") anywhere in the
// path: on the first line where a playlist name follows a "/", the mount runs from that line's first "/"
// to the first playlist name after it, and may hold "/". Given without its leading "/".
std::optional<std::string> matchHLSPlaylistMount(std::string_view path);

// Where the origin's mount lies in a link path "/hls/<mount>/<file>": from the "/" after "/hls" up to
// the last "/" of the path, which must come after it. The path must begin with "/hls/" and hold no line
// end.
struct TextSpan {
    std::size_t begin = 0;
    std::size_t length = 0;
};
std::optional<TextSpan> originMountSpan(std::string_view path);
