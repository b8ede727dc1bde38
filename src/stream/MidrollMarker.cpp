// The mid-roll marker in a title: "TAVD" and the break's length in milliseconds.

#include "stream/MidrollMarker.h"

namespace {

// Scans a title for the first tag directly followed by digits and reads them as a number, so
// "TAVDx TAVD30000" gives 30000.
bool isMarkerDigit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

std::optional<uint64_t> findMidrollMarker(std::string_view title) {
    static constexpr std::string_view tag = "TAVD";
    for (std::size_t at = title.find(tag); at != std::string_view::npos;
         at = title.find(tag, at + tag.size())) {
        const std::size_t begin = at + tag.size();
        if (begin >= title.size() || !isMarkerDigit(title[begin])) {
            continue;
        }
        uint64_t value = 0;
        for (std::size_t i = begin; i < title.size() && isMarkerDigit(title[i]); ++i) {
            // An eleventh digit ends the whole search, even if a later tag would fit; ten digits
            // cannot overflow the 64-bit value.
            if (i - begin == midrollMarkerDigits) {
                return std::nullopt;
            }
            value = value * 10 + static_cast<uint64_t>(title[i] - '0');
        }
        return value;
    }
    return std::nullopt;
}
