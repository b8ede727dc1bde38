// Feeds arbitrary bytes to the ICY reader of a relay: the first two bytes give the metadata interval
// (0 to 1023) and a read size (1 to 256), the rest is the stream as the upstream sends it, cut into
// reads of that size. Every block text goes through the block parser and every title through the
// mid-roll marker, which must agree with the pattern "TAVD(\d+)" (checked on short titles, where a regex
// is safe). The demuxer must hand on exactly the bytes it was given, less the blocks and their length
// bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>

#include "relay/IcyDemuxer.h"
#include "stream/MidrollMarker.h"
#include "stream/SourceMetadata.h"

namespace {

constexpr std::size_t referenceLimit = 1024;

std::optional<uint64_t> referenceMarker(const std::string& title) {
    static const std::regex marker("TAVD(\\d+)");
    std::smatch match;
    if (!std::regex_search(title, match, marker) || match[1].length() > 10) {
        return std::nullopt;
    }
    return std::stoull(match[1].str());
}

void checkMarker(const std::string& title) {
    const auto found = findMidrollMarker(title);
    if (title.size() <= referenceLimit && found != referenceMarker(title)) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const int metaint = ((data[0] & 0x03) << 8 | data[1]) & 0x3FF;
    const std::size_t readSize = 1 + (data[0] >> 2) * 4;
    data += 2;
    size -= 2;

    IcyDemuxer demuxer;
    demuxer.reset(metaint);
    std::size_t audio = 0;
    std::size_t blockBytes = 0;
    std::size_t blocks = 0;
    const auto onAudio = [&](const uint8_t* bytes, std::size_t length) {
        if (bytes < data || bytes + length > data + size || length == 0) {
            __builtin_trap();
        }
        audio += length;
    };
    const auto onBlock = [&](const std::string& text) {
        ++blocks;
        blockBytes += text.size();
        if (text.size() % 16 != 0) {
            __builtin_trap();
        }
        checkMarker(text);
        if (const auto update = parseIcyMetadataBlock(text, "/relay", "http://origin:8000/live")) {
            checkMarker(update->song);
            if (!update->metadata) {
                __builtin_trap();
            }
        }
    };
    for (std::size_t offset = 0; offset < size; offset += readSize) {
        demuxer.feed(data + offset, std::min(readSize, size - offset), onAudio, onBlock);
    }
    // Only the block still open at the end is missing from the count: at most its length byte and text.
    const std::size_t accounted = audio + blockBytes + blocks;
    if (accounted > size || size - accounted > 1 + 255 * 16 || (metaint == 0 && audio != size)) {
        __builtin_trap();
    }
    checkMarker(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
