// The single byte range of a Range header, resolved against a file's size.

#include "routing/ByteRange.h"

#include <optional>
#include <string_view>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>

namespace {

// Decimal digits only; a value past the 64-bit range saturates, since it lies past any file anyway.
std::optional<uint64_t> readPosition(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) {
            value = UINT64_MAX;
        } else {
            value = value * 10 + digit;
        }
    }
    return value;
}

} // namespace

ByteRange parseByteRange(const std::string& header, uint64_t size) {
    ByteRange range;
    const std::string value = boost::algorithm::trim_copy(header);
    if (!boost::algorithm::istarts_with(value, "bytes=")) {
        return range;
    }
    const std::string rangeText = boost::algorithm::trim_copy(value.substr(6));
    const auto dash = rangeText.find('-');
    // Several ranges are not served as multipart: the whole file is an allowed answer.
    if (dash == std::string::npos || rangeText.find(',') != std::string::npos) {
        return range;
    }
    const std::string_view firstText(rangeText.data(), dash);
    const std::string_view lastText(rangeText.data() + dash + 1, rangeText.size() - dash - 1);

    if (firstText.empty()) {
        const auto suffix = readPosition(lastText);
        if (!suffix) {
            return range;
        }
        if (*suffix == 0) {
            range.kind = ByteRange::Kind::Unsatisfiable;
            return range;
        }
        // An empty file has no last bytes to select; it is sent whole (empty).
        if (size == 0) {
            return range;
        }
        range.kind = ByteRange::Kind::Satisfiable;
        range.first = *suffix >= size ? 0 : size - *suffix;
        range.last = size - 1;
        return range;
    }

    const auto first = readPosition(firstText);
    if (!first) {
        return range;
    }
    std::optional<uint64_t> last;
    if (!lastText.empty()) {
        last = readPosition(lastText);
        if (!last || *last < *first) {
            return range;
        }
    }
    if (*first >= size) {
        range.kind = ByteRange::Kind::Unsatisfiable;
        return range;
    }
    range.kind = ByteRange::Kind::Satisfiable;
    range.first = *first;
    range.last = (!last || *last >= size) ? size - 1 : *last;
    return range;
}
