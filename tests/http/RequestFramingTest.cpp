// How a request head frames its body: version, Host and body lines decide, chunked bodies are passed over.

#include "http/RequestFraming.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HttpHelpers.h"
#include "http/HeaderFields.h"

namespace {

using V = HeadVerdict;

// Each row hands decideFraming a version and a raw header block and checks the verdict and the
// length. No server or connection is involved, so a rule can be changed here by adding a row.
TEST(RequestFramingTest, HeadsAreFramedOrRefusedByTheirVersionHostAndBodyLines) {
    struct Row {
        const char* label;
        std::string version;
        std::string block;
        V verdict;
        // Carries a value only for V::Length. The other verdicts, refusals included, are expected
        // to leave it at 0.
        uint64_t length;
    };
    // An HTTP/1.1 head without a Host line is refused, so rows about other rules start with this
    // line. Without it they would get BadRequest for the wrong reason.
    const std::string host = "Host: a\r\n";
    // The length rows pin a bound on digits, not on the value: 19 nines are accepted, while
    // 10000000000000000000 has 20 digits and is refused although it would still fit in 64 bits.
    // Repeated lengths pass only when equal: "5, 5" gives 5, but 0 followed by 11 is refused,
    // since a choice between them would move the start of the next request.
    const std::vector<Row> rows = {
        {"no body", "HTTP/1.1", host + "\r\n", V::NoBody, 0},
        {"length", "HTTP/1.1", host + "Content-Length: 42\r\n\r\n", V::Length, 42},
        {"zero length", "HTTP/1.1", host + "content-length: 0\r\n\r\n", V::Length, 0},
        {"leading zeros", "HTTP/1.1", host + "Content-Length: 007\r\n\r\n", V::Length, 7},
        {"19 digits", "HTTP/1.1", host + "Content-Length: 9999999999999999999\r\n\r\n", V::Length,
         9999999999999999999ULL},
        {"20 digits", "HTTP/1.1", host + "Content-Length: 10000000000000000000\r\n\r\n", V::BadRequest, 0},
        {"equal duplicate lines", "HTTP/1.1", host + "Content-Length: 5\r\nContent-Length: 5\r\n\r\n", V::Length, 5},
        {"equal list items", "HTTP/1.1", host + "Content-Length: 5, 5\r\n\r\n", V::Length, 5},
        {"differing duplicate lines", "HTTP/1.1", host + "Content-Length: 0\r\nContent-Length: 11\r\n\r\n",
         V::BadRequest, 0},
        {"differing list items", "HTTP/1.1", host + "Content-Length: 5, 6\r\n\r\n", V::BadRequest, 0},
        {"empty list item", "HTTP/1.1", host + "Content-Length: 5,\r\n\r\n", V::BadRequest, 0},
        {"sign", "HTTP/1.1", host + "Content-Length: +5\r\n\r\n", V::BadRequest, 0},
        {"negative", "HTTP/1.1", host + "Content-Length: -1\r\n\r\n", V::BadRequest, 0},
        {"empty length", "HTTP/1.1", host + "Content-Length:\r\n\r\n", V::BadRequest, 0},
        {"hexadecimal", "HTTP/1.1", host + "Content-Length: 0x10\r\n\r\n", V::BadRequest, 0},
        {"blank inside the number", "HTTP/1.1", host + "Content-Length: 1 0\r\n\r\n", V::BadRequest, 0},
        {"chunked", "HTTP/1.1", host + "Transfer-Encoding: Chunked\r\n\r\n", V::Chunked, 0},
        {"other coding", "HTTP/1.1", host + "Transfer-Encoding: xchunked\r\n\r\n", V::BadRequest, 0},
        {"coding list", "HTTP/1.1", host + "Transfer-Encoding: chunked, identity\r\n\r\n", V::BadRequest, 0},
        {"identity", "HTTP/1.1", host + "Transfer-Encoding: identity\r\n\r\n", V::BadRequest, 0},
        {"two coding lines", "HTTP/1.1", host + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         V::BadRequest, 0},
        {"chunked and length", "HTTP/1.1", host + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
         V::BadRequest, 0},
        // parseHeaderBlock trims names and splits at a bare CR: the decision sees the same lines.
        {"name with blanks around it", "HTTP/1.1", host + "Content-Length \t: 3\r\n\r\n", V::Length, 3},
        {"line after a bare CR", "HTTP/1.1", host + "X: y\rContent-Length: 3\r\n\r\n", V::Length, 3},
        {"bare line feeds", "HTTP/1.1", "Host: a\nContent-Length: 3\n\n", V::Length, 3},
        {"obs-fold", "HTTP/1.1", host + "X-A: b\r\n c\r\n\r\n", V::BadRequest, 0},
        {"obs-fold with a tab", "HTTP/1.1", host + "X-A: b\r\n\tContent-Length: 3\r\n\r\n", V::BadRequest, 0},
        {"HTTP/1.1 without Host", "HTTP/1.1", "\r\n", V::BadRequest, 0},
        {"HTTP/1.1 with two Host lines", "HTTP/1.1", host + "host: b\r\n\r\n", V::BadRequest, 0},
        {"HTTP/1.1 with an empty Host", "HTTP/1.1", "Host:\r\n\r\n", V::NoBody, 0},
        {"HTTP/1.0 without Host", "HTTP/1.0", "\r\n", V::NoBody, 0},
        {"HTTP/1.0 with two Host lines", "HTTP/1.0", host + host + "\r\n", V::BadRequest, 0},
        {"HTTP/1.2", "HTTP/1.2", host + "\r\n", V::VersionNotSupported, 0},
        {"HTTP/9.9", "HTTP/9.9", host + "\r\n", V::VersionNotSupported, 0},
        {"HTTP/2.0", "HTTP/2.0", host + "\r\n", V::VersionNotSupported, 0},
        {"other protocol", "FOO/1.1", host + "\r\n", V::BadRequest, 0},
        {"lower-case name", "http/1.1", host + "\r\n", V::BadRequest, 0},
        {"two-digit major", "HTTP/11.1", host + "\r\n", V::BadRequest, 0},
        {"no minor", "HTTP/1", host + "\r\n", V::BadRequest, 0},
        {"no version", "", host + "\r\n", V::BadRequest, 0},
    };
    for (const auto& row : rows) {
        // Adds the row's label to a failure message, as the checks are the same lines for every
        // row.
        SCOPED_TRACE(row.label);
        const HeadDecision decision = decideFraming(row.version, row.block);
        EXPECT_EQ(row.verdict, decision.verdict);
        EXPECT_EQ(row.length, decision.length);
    }
}

// The pass that decides the framing also reads the fields: its decision is decideFraming's, and every field
// is read as the map reading of the block reads it, also after a refusal early in the block (a 400's log
// line still names its agent).
TEST(RequestFramingTest, ReadingTheFieldsInTheSamePassDecidesAlikeAndMissesNoField) {
    // Several rows put the reason for refusal ahead of further fields. A reader that stopped at
    // the first fault would still decide correctly but would lose the fields behind it.
    const struct {
        const char* label;
        std::string version;
        std::string block;
    } rows[] = {
        {"length", "HTTP/1.1", "Host: a\r\nUser-Agent: u\r\nContent-Length: 5\r\n\r\n"},
        {"chunked, names in any case", "HTTP/1.1", "HOST: a\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n"},
        {"malformed version first", "FOO/1.1", "Host: a\r\nUser-Agent: u\r\n\r\n"},
        {"unsupported version", "HTTP/2.0", "Host: a\r\nUser-Agent: u\r\n\r\n"},
        {"bad length before other fields", "HTTP/1.1", "Content-Length: x\r\nHost: a\r\nUser-Agent: u\r\n\r\n"},
        {"differing lengths, then more", "HTTP/1.0", "Content-Length: 1\r\nContent-Length: 2\r\nReferer: r\r\n\r\n"},
        {"obs-fold before other fields", "HTTP/1.1", "Host: a\r\n folded: v\r\nUser-Agent: u\r\n\r\n"},
        {"bare CR and LF, no colon, repeated name", "HTTP/1.1", "Host: a\rjunk\nX: 1\r\nx: 2\n\n"},
        {"two Host lines", "HTTP/1.1", "Host: a\r\nhost: b\r\n\r\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        HeaderFields fields;
        // The decision is returned and the fields are filled in by the same call; the two
        // reference readings below take the same block separately.
        const HeadDecision decision = readHeaderBlock(row.version, row.block, fields);
        const HeadDecision expected = decideFraming(row.version, row.block);
        EXPECT_EQ(decision.verdict, expected.verdict);
        EXPECT_EQ(decision.length, expected.length);
        // The reference for the fields is parseHeaderBlock's map, so the row table needs no
        // expected fields of its own.
        std::map<std::string, std::string> map;
        parseHeaderBlock(row.block, map);
        EXPECT_EQ(fields.toMap(), map);
    }
}

// A chunked body that a route does not take is passed over up to its end, so what follows is read as the
// next request and nothing inside it ever is. Each body is fed whole and then a byte at a time: the end
// must be found at the same place whatever the reads.
TEST(RequestFramingTest, ChunkedBodiesArePassedOverToTheirEndAndNoFurther) {
    using S = ChunkedBodySkipper::State;
    struct Row {
        const char* label;
        std::string body;
        S state;
        // Bytes taken: the body's length where it ends, what was read up to the fault otherwise.
        std::size_t taken;
        // Applies to rows that leave it out. Only the size line row sets its own, 1 << 20, so that
        // the bound on the line is what stops it and not the bound on the whole body.
        uint64_t limit = 1024;
    };
    // Stands behind a finished body in several rows. The taken count must stop just before it,
    // which shows that no byte of the next request was consumed.
    const std::string next = "GET /next HTTP/1.1\r\n\r\n";
    const std::string planted = "GET /planted HTTP/1.1\r\nHost: x\r\n\r\n";
    char size[16];
    // The chunk size must be written in hexadecimal. The planted request has 34 bytes, so the size
    // line reads "22" and the whole body is 4 + 34 + 7 = 45 bytes.
    std::snprintf(size, sizeof(size), "%zx", planted.size());
    const std::string holding = std::string(size) + "\r\n" + planted + "\r\n0\r\n\r\n";
    // Each chunk is 6 bytes long but carries one byte of data: 1200 bytes in all, 200 of them
    // data. Stopping at 1024 therefore shows that framing bytes count towards the limit too.
    std::string smallChunks;
    for (int i = 0; i < 200; ++i) {
        smallChunks += "1\r\nz\r\n";
    }
    // On a fault the count includes the offending byte: in "3\r\nabcd" the "d", where a CR was
    // due, is the 7th byte. A chunk size over the limit is refused when its line ends, before any
    // data: 401 is 1025 in decimal, one more than 1024, and 5 bytes are taken.
    const std::vector<Row> rows = {
        {"last chunk only", "0\r\n\r\n" + next, S::Done, 5},
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n" + next, S::Done, 15},
        {"a request inside a chunk", holding + next, S::Done, holding.size()},
        {"upper-case hex", "A\r\n0123456789\r\n0\r\n\r\n", S::Done, 20},
        {"extensions", "3;a=b;c\r\nabc\r\n0;x\r\n\r\n", S::Done, 21},
        {"trailers", "1\r\nz\r\n0\r\nX-A: 1\r\nX-B: 2\r\n\r\n" + next, S::Done, 27},
        {"not yet ended", "5\r\nhel", S::More, 6},
        {"size not hex", "zz\r\n", S::Malformed, 1},
        {"empty size", "\r\n", S::Malformed, 1},
        {"data longer than its size", "3\r\nabcd\r\n", S::Malformed, 7},
        {"bare line feed after the size", "3\nabc\r\n", S::Malformed, 2},
        {"bare line feed ending the trailers", "0\r\n\n", S::Malformed, 4},
        {"17 hex digits", "10000000000000000\r\n", S::Malformed, 17},
        {"chunk over the limit", "401\r\n", S::TooLarge, 5},
        {"framing over the limit", smallChunks, S::TooLarge, 1024},
        {"size line over its bound", "1;" + std::string(5000, 'e'), S::Malformed, ChunkedBodySkipper::maxLineLength + 1,
         1 << 20},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        ChunkedBodySkipper whole(row.limit);
        // feed returns how many of the offered bytes belong to the body, which may be fewer than
        // were offered. The state is read only afterwards because feed is what moves it.
        EXPECT_EQ(row.taken, whole.feed(row.body.data(), row.body.size()));
        EXPECT_EQ(row.state, whole.state());

        // A fresh skipper, since the first one already holds the end state of this body.
        ChunkedBodySkipper bytewise(row.limit);
        std::size_t taken = 0;
        // Stops once the state leaves More, as a caller would. Bytes after the end or the fault
        // are not offered, so the sum can be compared with the count from the single feed.
        for (std::size_t i = 0; i < row.body.size() && bytewise.state() == S::More; ++i) {
            taken += bytewise.feed(row.body.data() + i, 1);
        }
        EXPECT_EQ(row.taken, taken);
        EXPECT_EQ(row.state, bytewise.state());
    }
}

} // namespace
