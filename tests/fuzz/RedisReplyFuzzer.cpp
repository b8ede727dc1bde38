// Feeds arbitrary bytes to the Redis reply reader as a server would send them: the first byte gives a
// read size (1 to 256), the rest is the stream, cut into reads of that size. Every whole reply must lie
// within the reader's bounds (elements, nesting, string length) and is read as a number the way the
// statistics read it. Once the reader reports a broken stream it must stay broken.

#include <cstddef>
#include <cstdint>

#include "ads/RealtimeStatsCollector.h"
#include "ads/RedisConnection.h"

namespace {

using tavl::redis::reply;
using tavl::redis::reply_reader;

// Counts the elements of the tree and checks its depth and strings; traps on a breach.
std::size_t check(const reply& r, int depth) {
    if (depth > reply_reader::maxDepth || r.str.size() > reply_reader::maxBulkLength) {
        __builtin_trap();
    }
    if (r.type != reply::kind::array && !r.elements.empty()) {
        __builtin_trap();
    }
    std::size_t count = r.elements.size();
    for (const auto& element : r.elements) {
        count += check(element, depth + (element.type == reply::kind::array ? 1 : 0));
    }
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::size_t readSize = static_cast<std::size_t>(data[0]) + 1;
    const char* stream = reinterpret_cast<const char*>(data + 1);
    const std::size_t length = size - 1;
    reply_reader reader;
    bool broken = false;
    for (std::size_t at = 0; at < length && !broken; at += readSize) {
        const std::size_t chunk = length - at < readSize ? length - at : readSize;
        if (!reader.feed(stream + at, chunk)) {
            broken = true;
            break;
        }
        for (;;) {
            reply r;
            const auto got = reader.next(r);
            if (got == reply_reader::outcome::broken) {
                broken = true;
                break;
            }
            if (got == reply_reader::outcome::incomplete) {
                break;
            }
            const int depth = r.type == reply::kind::array ? 1 : 0;
            if (check(r, depth) > reply_reader::maxElements) {
                __builtin_trap();
            }
            volatile int64_t number = RealtimeStatsCollector::replyNumber(r);
            (void)number;
        }
    }
    if (broken) {
        reply r;
        if (reader.feed("+OK\r\n", 5) || reader.next(r) != reply_reader::outcome::broken || reader.error().empty()) {
            __builtin_trap();
        }
    }
    return 0;
}
