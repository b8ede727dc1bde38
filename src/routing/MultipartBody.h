#pragma once

// Pieces of the POST body reader that need no connection: the declared length, the boundary, the split
// of a multipart/form-data body into its parts, and the recognition of uploaded images.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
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

// The parts of a body between the delimiters ("--" + boundary): each part's header block ends at its
// first blank line; its content is what follows, without the line end before the next delimiter.
// Empty pieces (before the first delimiter, say) are dropped.
std::vector<MultipartPart> splitMultipartBody(const std::string& body, const std::string& delimiter);

struct ImageType {
    std::string mimeType;
    std::string extension;
};

// PNG, JPEG, GIF or WebP, told by the data's first bytes; nothing for anything else.
std::optional<ImageType> recogniseImage(const std::string& data);
