// POST body pieces that need no connection: the length, the boundary, the parts and image types.

#include "routing/MultipartBody.h"

#include "HttpHelpers.h"

// Turns the text of a POST into checked pieces: a length, a boundary, parts with their names, and
// an image type. The functions share no state, but their results chain: the caller puts "--"
// before the boundary to make the delimiter for splitMultipartBody, which names each part through
// formDataName. Input that does not fit gives an empty result.
std::optional<uint64_t> parsePostContentLength(const std::string& value) {
    std::size_t start = 0;
    if (!value.empty() && value[0] == '+') {
        start = 1;
    }
    if (start >= value.size() || value.size() - start > 9) {
        return std::nullopt;
    }
    uint64_t length = 0;
    for (std::size_t i = start; i < value.size(); ++i) {
        if (value[i] < '0' || value[i] > '9') {
            return std::nullopt;
        }
        length = length * 10 + static_cast<uint64_t>(value[i] - '0');
    }
    if (length < 1 || length > postBodyLimit) {
        return std::nullopt;
    }
    return length;
}

std::optional<std::string> multipartBoundary(const std::string& contentType) {
    static const std::string prefix = "multipart/form-data; boundary=";
    // Compared byte for byte from the start, so another case or spacing gives nothing.
    if (contentType.compare(0, prefix.size(), prefix) != 0) {
        return std::nullopt;
    }
    std::string boundary = contentType.substr(prefix.size());
    if (boundary.size() > 2 && boundary.front() == '"' && boundary.back() == '"') {
        boundary = boundary.substr(1, boundary.size() - 2);
    }
    if (boundary.empty()) {
        return std::nullopt;
    }
    return boundary;
}

std::vector<MultipartPart> splitMultipartBody(const std::string& body, const std::string& delimiter) {
    std::vector<MultipartPart> parts;
    // An empty delimiter would be found at begin each time and the loop would never advance.
    if (delimiter.empty()) {
        return parts;
    }
    std::size_t begin = 0;
    // A body that ends in a delimiter leaves begin equal to the size; that last empty piece is
    // skipped and the loop ends.
    while (begin <= body.size()) {
        std::size_t end = body.find(delimiter, begin);
        if (end == std::string::npos) {
            end = body.size();
        }
        const std::string_view piece(body.data() + begin, end - begin);
        begin = end + delimiter.size();
        if (piece.empty()) {
            continue;
        }
        MultipartPart part;
        const auto blank = piece.find("\r\n\r\n");
        // Without a blank line, blank is npos and the whole piece counts as headers. The usual
        // "--" and line end behind the last delimiter thus become a part with no content.
        const std::string_view headerBlock = piece.substr(0, blank);
        if (headerBlock.size() > multipartHeaderLimit) {
            continue;
        }
        parseHeaderBlock(std::string(headerBlock), part.headers);
        if (blank != std::string_view::npos) {
            std::string_view content = piece.substr(blank + 4);
            // Two bytes go by count, without a look at what they are: "hi\r\n" becomes "hi".
            if (content.size() >= 2) {
                content.remove_suffix(2);
            }
            part.content = std::string(content);
        }
        if (const auto it = part.headers.find("content-disposition"); it != part.headers.end()) {
            part.name = formDataName(it->second);
        }
        parts.push_back(std::move(part));
    }
    return parts;
}

// Takes the text up to the closing quote: form-data; name="a"; filename="b.png" gives a. When a
// line end comes before the quote, the search goes on behind it.
std::string formDataName(std::string_view disposition) {
    static constexpr std::string_view prefix = "form-data; name=\"";
    std::size_t at = disposition.find(prefix);
    while (at != std::string_view::npos) {
        const std::size_t begin = at + prefix.size();
        const std::size_t stop = disposition.find_first_of("\"\r\n", begin);
        if (stop == std::string_view::npos) {
            break;
        }
        if (disposition[stop] == '"') {
            return std::string(disposition.substr(begin, stop - begin));
        }
        // A later prefix starting before the line end would end in a quote found before it.
        at = disposition.find(prefix, stop + 1);
    }
    return {};
}

std::optional<ImageType> recogniseImage(const std::string& data) {
    const auto startsWith = [&data](std::string_view magic, std::size_t at = 0) {
        // The size is checked first, because substr throws when its start lies past the end.
        return data.size() >= at + magic.size() && std::string_view(data).substr(at, magic.size()) == magic;
    };
    if (startsWith(std::string_view("\x89PNG\r\n\x1a\n", 8))) {
        return ImageType{"image/png", ".png"};
    }
    if (startsWith("\xFF\xD8\xFF")) {
        return ImageType{"image/jpeg", ".jpg"};
    }
    if (startsWith("GIF87a") || startsWith("GIF89a")) {
        return ImageType{"image/gif", ".gif"};
    }
    // RIFF is a container for other formats too, so the tag at offset 8 decides; the four bytes
    // between are not looked at.
    if (startsWith("RIFF") && startsWith("WEBP", 8)) {
        return ImageType{"image/webp", ".webp"};
    }
    return std::nullopt;
}
