// Where the frame a listener is sending ends: by the next frame header, by the chain of whole frames up
// to the newest byte, or by the Ogg page the reader is inside.

#include "listener/FrameEndAction.h"

#include "logger.h"
#include "stream/FrameParsers.h"

#include <optional>
#include <vector>

namespace {

// Where the first frame starts, counted from the read position, whose chain of whole frames ends
// exactly at the write position. A source that stopped (a dropped relay) leaves its ring ending on a
// frame boundary, with too few bytes after the reader for the usual two-header search.
std::optional<int64_t> distanceToFrameChainEnd(const StreamAudioBufferReader& reader, SyncType type) {
    constexpr int64_t searchLimit = 16384;
    if (type != SyncType::MPEGAudio && type != SyncType::ADTS) {
        return std::nullopt;
    }
    const std::size_t headerBytes = type == SyncType::ADTS ? 6 : 4;
    const StreamAudioBuffer& ring = *reader.getBuffer();
    std::vector<uint8_t> bytes;
    {
        const StreamAudioBuffer::ReadLock held(ring);
        const int64_t cap = ring.capacity();
        int64_t position = reader.getReadPosition();
        // At most two windows: up to the ring's end, then from its start up to the write position.
        for (int piece = 0; piece < 2; ++piece) {
            const uint8_t* data = nullptr;
            int64_t length = 0;
            ring.getReadWindow(held, position, data, length);
            if (length <= 0) {
                break;
            }
            if (static_cast<int64_t>(bytes.size()) + length > searchLimit) {
                return std::nullopt;
            }
            bytes.insert(bytes.end(), data, data + length);
            position = (position + length) % cap;
        }
    }
    const std::size_t end = bytes.size();
    for (std::size_t start = 0; start < end; ++start) {
        if (bytes[start] != 0xFF) {
            continue;
        }
        std::size_t at = start;
        while (at + headerBytes <= end) {
            const uint16_t length = type == SyncType::ADTS ? adtsFrameLength(bytes.data() + at)
                                                           : mpegFrameLength(bytes.data() + at);
            if (length <= 30) {
                break;
            }
            at += length;
        }
        if (at == end) {
            return static_cast<int64_t>(start);
        }
    }
    return std::nullopt;
}

int64_t noFrameEnd() {
    LOG(spdlog::level::err,
        "Insufficient buffered audio to complete the frame during failover. A glitch may be heard.");
    return -1;
}

int64_t toOggPageEnd(const StreamAudioBufferReader& reader, bool headersPending, bool sourceLive) {
    // With its header pages still to come the listener has sent nothing of the stream since the last
    // page end. Otherwise the page under way goes out whole: once its end is written, or, from a live
    // source, once the rest of it arrives.
    const auto toPageEnd = headersPending ? std::optional<int64_t>(0) : reader.bytesToOggPageEnd();
    if (toPageEnd && (*toPageEnd <= reader.bytesAvailable() || sourceLive)) {
        return *toPageEnd;
    }
    return noFrameEnd();
}

} // namespace

int64_t bytesToFrameEnd(const StreamAudioBufferReader& reader, SyncType type, int bitrateKbps,
                        bool headersPending, bool sourceLive) {
    if (type == SyncType::Ogg) {
        return toOggPageEnd(reader, headersPending, sourceLive);
    }
    const FrameLocation next = reader.findNextFrame(type, bitrateKbps);
    const int64_t available = reader.bytesAvailable();
    if (available == 0) {
        return -1;
    }
    const int64_t capacity = reader.bufferCapacity();
    const int64_t distance = ((next.position - reader.getReadPosition()) % capacity + capacity) % capacity;
    const bool found = next.frameLength != 0 || next.samplesPerFrame != 0;
    if (found && distance <= available) {
        return distance;
    }
    if (const auto chained = distanceToFrameChainEnd(reader, type)) {
        return *chained;
    }
    return noFrameEnd();
}
