#pragma once

// Pieces of the POST body reader that need no connection: the declared length, the boundary, the split
// of a multipart/form-data body into its parts, and the recognition of uploaded images.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The largest request body the server reads.
inline constexpr uint64_t postBodyLimit = 10485760;

// A "content-length" value from 1 to postBodyLimit: decimal digits, optionally after one "+".
std::optional<uint64_t> parsePostContentLength(const std::string& value);

// The boundary of a "multipart/form-data; boundary=..." content type (surrounding double quotes
// removed); nothing for any other type or an empty boundary.
std::optional<std::string> multipartBoundary(const std::string& contentType);

struct MultipartPart {
    std::map<std::string, std::string> headers; // names lower-cased
    std::string name;                           // from content-disposition; empty when it has none
    std::string content;
};

// The longest header block of one part; a part with a longer one is dropped.
inline constexpr std::size_t multipartHeaderLimit = 8192;

// The parts of a body between the delimiters ("--" + boundary): each part's header block ends at its
// first blank line; its content is what follows, without the line end before the next delimiter.
// Empty pieces (before the first delimiter, say) and parts whose header block (all of the piece when
// it has no blank line) exceeds multipartHeaderLimit are dropped.
std::vector<MultipartPart> splitMultipartBody(const std::string& body, const std::string& delimiter);

// The name of a content-disposition value: the text between the first "form-data; name=\"" that a
// closing quote follows on the same line and that quote; empty when there is none.
std::string formDataName(std::string_view disposition);

struct ImageType {
    std::string mimeType;
    std::string extension;
};

// PNG, JPEG, GIF or WebP, told by the data's first bytes; nothing for anything else.
std::optional<ImageType> recogniseImage(const std::string& data);
