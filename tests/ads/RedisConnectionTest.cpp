// The Redis reply reader: replies within the bounds come out whole whatever the read sizes; a reply
// over a bound (elements, nesting, string length, bytes spanned) breaks the stream at once, before
// the reply is complete and before its memory is taken.

#include "ads/RedisConnection.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using tavl::redis::reply;
using tavl::redis::reply_reader;

// Feeds the stream in reads of the given size and collects the whole replies until it breaks.
struct Read {
    std::vector<reply> replies;
    // Set when feed refuses a piece or when next reports the break; either one ends the reading.
    bool broken = false;
    std::string error;
};

Read readAll(const std::string& stream, std::size_t readSize) {
    reply_reader reader;
    Read out;
    // The last piece is cut to what is left: a 10-byte stream read by 7 gives pieces of 7 and 3
    // bytes. Once the stream is broken the rest is not fed, so replies holds just those completed
    // before the break.
    for (std::size_t at = 0; at < stream.size() && !out.broken; at += readSize) {
        if (!reader.feed(stream.data() + at, std::min(readSize, stream.size() - at))) {
            out.broken = true;
            break;
        }
        // One piece can finish several replies or none, so next is asked until it reports
        // incomplete. The break statements leave this inner loop alone; the outer condition then
        // sees broken and stops too.
        for (;;) {
            reply r;
            const auto got = reader.next(r);
            if (got == reply_reader::outcome::broken) {
                out.broken = true;
                break;
            }
            if (got == reply_reader::outcome::incomplete) {
                break;
            }
            out.replies.push_back(std::move(r));
        }
    }
    out.error = reader.error();
    return out;
}

std::string repeatText(const std::string& part, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += part;
    }
    return out;
}

TEST(RedisReplyReaderTest, RepliesWithinTheBoundsComeOutWholeAtEveryReadSize) {
    // Six top-level replies: a status, an integer, a string, a nil string, an error, and an array
    // of three whose second element is itself an array and whose third is nil.
    const std::string stream = "+OK\r\n:-42\r\n$2\r\n75\r\n$-1\r\n-ERR wrong type\r\n*3\r\n:1\r\n*1\r\n$1\r\na\r\n*-1\r\n";
    // Size 1 cuts inside every CRLF, 3 and 7 cut at shifting places, and the full size feeds
    // everything at once, so six replies must come out of a single feed.
    for (const std::size_t readSize : {std::size_t{1}, std::size_t{3}, std::size_t{7}, stream.size()}) {
        SCOPED_TRACE(readSize);
        const Read read = readAll(stream, readSize);
        EXPECT_FALSE(read.broken) << read.error;
        ASSERT_EQ(6u, read.replies.size());
        EXPECT_EQ(reply::kind::status, read.replies[0].type);
        EXPECT_EQ("OK", read.replies[0].str);
        EXPECT_EQ(-42, read.replies[1].integer);
        EXPECT_EQ("75", read.replies[2].str);
        EXPECT_TRUE(read.replies[3].is_nil());
        EXPECT_TRUE(read.replies[4].is_error());
        EXPECT_EQ("ERR wrong type", read.replies[4].str);
        const reply& array = read.replies[5];
        ASSERT_EQ(reply::kind::array, array.type);
        // An assertion that ends the test, since the indexing below would run past the end of a
        // shorter array.
        ASSERT_EQ(3u, array.elements.size());
        EXPECT_EQ(1, array.elements[0].integer);
        ASSERT_EQ(1u, array.elements[1].elements.size());
        EXPECT_EQ("a", array.elements[1].elements[0].str);
        EXPECT_TRUE(array.elements[2].is_nil());
    }
}

TEST(RedisReplyReaderTest, ReplyOverABoundBreaksTheStreamBeforeItEnds) {
    const std::size_t maxElements = reply_reader::maxElements;
    const std::string bulk = std::to_string(reply_reader::maxBulkLength);
    const std::string overBulk = std::to_string(reply_reader::maxBulkLength + 1);
    struct Row {
        const char* label;
        std::string stream;
        // How many whole replies come before the break; -1 when the stream does not break.
        int repliesBefore;
        const char* error;
    };
    // Elements are counted over the whole reply: the outer 2 plus two halves of maxElements pass
    // the bound at the second inner header, before its elements arrive. Four nested arrays are
    // allowed and the fifth breaks. The 2 GB row sends just over maxReplyBytes, so the break comes
    // from the bytes spanned, long before the announced length.
    const Row rows[] = {
        {"an array as long as the bound", "*" + std::to_string(maxElements) + "\r\n" + repeatText(":1\r\n", maxElements), -1,
         ""},
        {"the lying server's array", "+OK\r\n*2147483647\r\n:1\r\n:2\r\n:3\r\n", 1, "more elements"},
        {"one element over the bound", "*" + std::to_string(maxElements + 1) + "\r\n:1\r\n", 0, "more elements"},
        {"nested arrays that add up past the bound",
         "*2\r\n*" + std::to_string(maxElements / 2) + "\r\n" + repeatText(":1\r\n", maxElements / 2) + "*" +
             std::to_string(maxElements / 2) + "\r\n",
         0, "more elements"},
        {"the budget starts again with every reply",
         repeatText("*" + std::to_string(maxElements) + "\r\n" + repeatText(":1\r\n", maxElements), 3), -1, ""},
        {"nesting at the bound", "*1\r\n*1\r\n*1\r\n*1\r\n:7\r\n", -1, ""},
        {"nesting one deeper", "*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:7\r\n", 0, "nested deeper"},
        {"a string as long as the bound", "$" + bulk + "\r\n" + std::string(reply_reader::maxBulkLength, 'x') + "\r\n", -1,
         ""},
        {"a string one byte longer", "$" + overBulk + "\r\n" + std::string(reply_reader::maxBulkLength + 1, 'x') + "\r\n",
         0, "longer than the bound"},
        {"a string announced at 2 GB", "$2000000000\r\n" + std::string(reply_reader::maxReplyBytes + 16, 'x'), 0,
         "spans more bytes"},
        {"a status line that never ends", "+" + std::string(reply_reader::maxReplyBytes + 16, 'x'), 0, "spans more bytes"},
        {"not RESP2", "+OK\r\n?what\r\n", 1, "Protocol error"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const Read read = readAll(row.stream, 10240);
        if (row.repliesBefore < 0) {
            EXPECT_FALSE(read.broken) << read.error;
            // A stream that merely waits for more bytes is not broken either; a collected reply
            // shows that something was completed.
            EXPECT_FALSE(read.replies.empty());
            continue;
        }
        EXPECT_TRUE(read.broken);
        EXPECT_EQ(static_cast<std::size_t>(row.repliesBefore), read.replies.size());
        EXPECT_NE(std::string::npos, read.error.find(row.error)) << read.error;
    }
}

TEST(RedisReplyReaderTest, BrokenReaderStaysBroken) {
    reply_reader reader;
    // These 10 bytes are an array header alone. feed takes them, and the break shows only when
    // next reads the count.
    ASSERT_TRUE(reader.feed("*9999999\r\n", 10));
    reply r;
    EXPECT_EQ(reply_reader::outcome::broken, reader.next(r));
    // Even a well-formed reply is refused after the break, and next goes on reporting broken
    // rather than incomplete.
    EXPECT_FALSE(reader.feed("+OK\r\n", 5));
    EXPECT_EQ(reply_reader::outcome::broken, reader.next(r));
}

} // namespace
