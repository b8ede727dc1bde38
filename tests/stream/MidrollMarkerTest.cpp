/*
 * Checks how findMidrollMarker reads a number from the digits that directly follow an upper-case
 * TAVD in a title. Each row pairs a title with the expected length, where nullopt means that no
 * usable marker was found.
 */
#include "stream/MidrollMarker.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(MidrollMarkerTest, TheFirstMarkerWithDigitsGivesTheBreakLength) {
    struct Row {
        const char* label;
        std::string title;
        std::optional<uint64_t> length;
    };
    // The count of digits decides, not the value: 9999999999 has ten digits and is accepted, an
    // eleven-digit run is refused. A refused run also ends the search, while a marker without
    // digits is passed over.
    const Row rows[] = {
        {"alone", "TAVD30000", 30000},
        {"inside a title", "Artist - TAVD1500 - Title", 1500},
        {"whole digit run", "TAVD12x34", 12},
        {"zero", "TAVD0", 0},
        {"ten digits", "TAVD4294967295", 4294967295ULL},
        {"ten digits above 32 bits", "TAVD9999999999", 9999999999ULL},
        {"eleven digits", "TAVD12345678901", std::nullopt},
        {"a long first run hides a later one", "TAVD12345678901 TAVD5", std::nullopt},
        {"first without digits, second with", "TAVDx TAVD5", 5},
        {"back to back", "TAVDTAVD7", 7},
        {"no digits", "TAVD", std::nullopt},
        {"lower case", "tavd500", std::nullopt},
        {"sign", "TAVD+500", std::nullopt},
        {"no marker", "Artist - Title", std::nullopt},
        {"empty", "", std::nullopt},
        // A run of 30000 digits used to overflow the stack of the matcher.
        {"30000 digits", "TAVD" + std::string(30000, '7'), std::nullopt},
        {"after 30000 other characters", std::string(30000, 'x') + "TAVD500", 500},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(row.length, findMidrollMarker(row.title));
    }
}

} // namespace
