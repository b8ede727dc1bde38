/*
 * Runs one table of Range header values and file sizes through parseByteRange and compares each
 * result with the row's expectation. Three outcomes are told apart: a range to serve with
 * inclusive offsets, a readable range that selects no byte of the file, and None, chiefly for
 * input that is not one single byte range.
 */
#include "routing/ByteRange.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using RangeKind = ByteRange::Kind;

struct RangeRow {
    const char* label;
    std::string header;
    uint64_t size;
    RangeKind kind;
    uint64_t first;
    uint64_t last;
};

TEST(ByteRangeTest, SingleRangesResolveAgainstTheFileSize) {
    // A suffix counts back from the end: "bytes=-500" of 1000 gives 1000 - 500 = 500 up to 999. An
    // end past the file is cut to size - 1, so 400-900 of 500 bytes becomes 400-499, while a start
    // at or past the size selects nothing. On an empty file an open start is Unsatisfiable but a
    // suffix of 10 is None.
    const RangeRow rows[] = {
        {"first byte", "bytes=0-0", 1000, RangeKind::Satisfiable, 0, 0},
        {"exact start and end", "bytes=5-5", 1000, RangeKind::Satisfiable, 5, 5},
        {"middle", "bytes=100-199", 1000, RangeKind::Satisfiable, 100, 199},
        {"open end", "bytes=100-", 1000, RangeKind::Satisfiable, 100, 999},
        {"open end at the last byte", "bytes=999-", 1000, RangeKind::Satisfiable, 999, 999},
        {"suffix", "bytes=-500", 1000, RangeKind::Satisfiable, 500, 999},
        {"suffix longer than the file", "bytes=-5000", 1000, RangeKind::Satisfiable, 0, 999},
        {"start past the file", "bytes=700-900", 500, RangeKind::Unsatisfiable, 0, 0},
        {"end past the file, start inside", "bytes=400-900", 500, RangeKind::Satisfiable, 400, 499},
        // A large range is served as asked, never widened to the end of the file.
        {"large range stays exact", "bytes=0-6000000", 20000000, RangeKind::Satisfiable, 0, 6000000},
        {"unit in any case, blanks around", "  Bytes= 10-19 ", 100, RangeKind::Satisfiable, 10, 19},
        {"end beyond 64 bits", "bytes=1-99999999999999999999999", 100, RangeKind::Satisfiable, 1, 99},
        {"start at the size", "bytes=1000-", 1000, RangeKind::Unsatisfiable, 0, 0},
        {"start beyond 64 bits", "bytes=99999999999999999999999-", 1000, RangeKind::Unsatisfiable, 0, 0},
        {"empty suffix", "bytes=-0", 1000, RangeKind::Unsatisfiable, 0, 0},
        {"any start on an empty file", "bytes=0-", 0, RangeKind::Unsatisfiable, 0, 0},
        {"suffix on an empty file", "bytes=-10", 0, RangeKind::None, 0, 0},
        {"end before start", "bytes=9-5", 1000, RangeKind::None, 0, 0},
        {"list of ranges", "bytes=0-99,200-299", 1000, RangeKind::None, 0, 0},
        {"other unit", "items=0-1", 1000, RangeKind::None, 0, 0},
        {"no dash", "bytes=100", 1000, RangeKind::None, 0, 0},
        {"only a dash", "bytes=-", 1000, RangeKind::None, 0, 0},
        {"sign", "bytes=+1-5", 1000, RangeKind::None, 0, 0},
        {"letters", "bytes=a-b", 1000, RangeKind::None, 0, 0},
        {"second dash", "bytes=1-2-3", 1000, RangeKind::None, 0, 0},
        {"empty", "", 1000, RangeKind::None, 0, 0},
    };
    for (const RangeRow& row : rows) {
        SCOPED_TRACE(row.label);
        const ByteRange range = parseByteRange(row.header, row.size);
        EXPECT_EQ(range.kind, row.kind);
        // In the other rows the two offsets are filler zeros, so nothing is asserted about the
        // offsets of a range that cannot be served.
        if (row.kind == RangeKind::Satisfiable) {
            EXPECT_EQ(range.first, row.first);
            EXPECT_EQ(range.last, row.last);
        }
    }
}

} // namespace
