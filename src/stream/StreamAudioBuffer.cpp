// The audio ring of a mount: writes, distances and read windows, and its readers' positions.

#include "stream/StreamAudioBuffer.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <cstdint>
#include <mutex>
#include <utility>

std::string_view audioCodecName(AudioCodec codec) {
    static constexpr std::array<std::string_view, 11> names = {
        "Uninitialized", "MP3",     "MP2",       "Vorbis",    "Opus",   "FLAC",
        "AAC Main",      "AAC-LC",  "HE-AAC v1", "HE-AAC v2", "xHE-AAC",
    };
    const auto index = static_cast<int>(codec);
    if (index < 0 || index >= static_cast<int>(names.size())) {
        return "Unknown";
    }
    return names[static_cast<std::size_t>(index)];
}

StreamAudioBuffer::StreamAudioBuffer(int64_t capacity) : ring(static_cast<std::size_t>(capacity), 0) {
    assert(capacity > 0);
}

StreamAudioBuffer::~StreamAudioBuffer() = default;

void StreamAudioBuffer::write(const uint8_t* data, int64_t length) {
    if (length <= 0) {
        return;
    }
    std::unique_lock lock(mutex);
    const int64_t cap = capacity();
    int64_t remaining = length;
    const uint8_t* from = data;
    while (remaining > 0) {
        const int64_t piece = std::min(remaining, cap - writePosition);
        std::memcpy(ring.data() + writePosition, from, static_cast<std::size_t>(piece));
        writePosition = (writePosition + piece) % cap;
        from += piece;
        remaining -= piece;
    }
    // Published while the lock is still held, so a reader that sees the ring unlocked also sees a
    // total that counts every byte now in it.
    totalWritten.fetch_add(static_cast<uint64_t>(length), std::memory_order_release);
    fill = std::min(fill + length, cap);
    aligned = false;
}

int64_t StreamAudioBuffer::getDistance(int64_t readPosition, bool wrap) const {
    const ReadLock held(*this);
    return getDistance(held, readPosition, wrap);
}

int64_t StreamAudioBuffer::getDistance(const ReadLock& /*held*/, int64_t readPosition, bool wrap) const {
    const int64_t cap = capacity();
    const int64_t d = writePosition - readPosition;
    if (wrap) {
        return (cap + d) % cap;
    }
    if (d >= 0) {
        return d;
    }
    return std::max<int64_t>(0, cap - readPosition);
}

void StreamAudioBuffer::getReadWindow(const ReadLock& /*held*/, int64_t offset, const uint8_t*& data,
                                      int64_t& length) const {
    windowAt(offset, data, length);
}

bool StreamAudioBuffer::overwritten(const ReadLock& /*held*/, uint64_t place) const {
    const uint64_t written = totalWritten.load(std::memory_order_acquire);
    return written > place && written - place > static_cast<uint64_t>(capacity());
}

void StreamAudioBuffer::windowAt(int64_t offset, const uint8_t*& data, int64_t& length) const {
    const int64_t cap = capacity();
    if (offset >= cap) {
        offset = 0;
    }
    data = ring.data() + offset;
    const int64_t d = writePosition - offset;
    length = d >= 0 ? d : cap - offset;
}

int64_t StreamAudioBuffer::capacity() const { return static_cast<int64_t>(ring.size()); }

std::vector<uint8_t> StreamAudioBuffer::snapshot() const {
    std::shared_lock lock(mutex);
    std::vector<uint8_t> out;
    out.reserve(static_cast<std::size_t>(fill));
    // A full ring's oldest byte sits at the write position; a ring not yet full starts at 0.
    const int64_t start = fill == capacity() ? writePosition : 0;
    const int64_t firstPiece = std::min(fill, capacity() - start);
    out.insert(out.end(), ring.begin() + start, ring.begin() + start + firstPiece);
    out.insert(out.end(), ring.begin(), ring.begin() + (fill - firstPiece));
    return out;
}

int64_t StreamAudioBuffer::writePositionForTest() const {
    std::shared_lock lock(mutex);
    return writePosition;
}

StreamAudioBufferReader::StreamAudioBufferReader(std::shared_ptr<StreamAudioBuffer> source)
    : capacity(source->capacity()), buffer(std::move(source)),
      takeBacksSeen(buffer->takeBacks.load(std::memory_order_acquire)) {}

StreamAudioBufferReader::~StreamAudioBufferReader() = default;

void StreamAudioBufferReader::setStartPosition(StartMode mode) {
    const StreamAudioBuffer::ReadLock held(*buffer);
    const int64_t w = buffer->writePosition;
    const int64_t f = buffer->fill;
    capacity = buffer->capacity();
    if (f <= 0) {
        return;
    }
    // Every modulus is the fill; adding f before the remainder keeps the operands non-negative
    // except at the live edge on a fill below 1024, which the final correction lifts into range.
    int64_t p = 0;
    switch (mode) {
    case StartMode::LiveEdge:
        p = (w + f - 1024) % f;
        break;
    case StartMode::Low:
        p = (w + f - f / 8) % f;
        break;
    case StartMode::Normal:
        p = (w + f + f / 3) % f;
        break;
    case StartMode::Oldest:
        p = (w + 1) % f;
        break;
    default:
        return;
    }
    if (p < 0) {
        p += f;
    }
    readPosition = p;
    const auto behind = static_cast<uint64_t>((w - p + capacity) % capacity);
    const uint64_t total = buffer->totalWritten.load(std::memory_order_acquire);
    readTotal = total - std::min(behind, total);
    takeBacksSeen = buffer->takeBacks.load(std::memory_order_acquire);
}

int64_t StreamAudioBufferReader::bytesAvailable() const {
    return buffer->getDistance(readPosition, true);
}

int64_t StreamAudioBufferReader::bufferCapacity() const {
    const StreamAudioBuffer::ReadLock held(*buffer);
    return buffer->capacity();
}

bool StreamAudioBufferReader::isLapped() const {
    // Under the lock no write is half done, so the total matches the ring's contents.
    const StreamAudioBuffer::ReadLock held(*buffer);
    return isLapped(held);
}

bool StreamAudioBufferReader::isLapped(const StreamAudioBuffer::ReadLock& held) const {
    const uint64_t total = buffer->totalWritten.load(std::memory_order_acquire);
    // Ahead of the writer: the writer took back bytes this reader had already passed (a reconnecting
    // encoder resumes at the last frame start), so the reader's place no longer exists.
    if (readTotal > total) {
        return true;
    }
    // Behind the writer again, but past a place it went back to: the bytes there are another stream's.
    if (const auto back = takenBackTo(held); back && *back < readTotal) {
        return true;
    }
    // A reader exactly one ring behind still has its byte: it is the oldest one in the ring.
    return total - readTotal > static_cast<uint64_t>(capacity);
}

std::optional<uint64_t>
StreamAudioBufferReader::takenBackTo(const StreamAudioBuffer::ReadLock& /*held*/) const {
    const uint64_t count = buffer->takeBacks.load(std::memory_order_acquire);
    if (count == takeBacksSeen) {
        return std::nullopt;
    }
    if (count - takeBacksSeen > StreamAudioBuffer::takeBackHistory) {
        return 0;
    }
    // Each take-back cuts the stream at its place; the earliest cut since the reader looked is what counts.
    uint64_t lowest = UINT64_MAX;
    for (uint64_t n = takeBacksSeen + 1; n <= count; ++n) {
        lowest = std::min(lowest, buffer->takeBackTotals[(n - 1) % StreamAudioBuffer::takeBackHistory]);
    }
    return lowest;
}

bool StreamAudioBufferReader::followTakeBack() {
    if (buffer->takeBacks.load(std::memory_order_acquire) == takeBacksSeen) {
        return false;
    }
    const StreamAudioBuffer::ReadLock held(*buffer);
    return followTakeBack(held);
}

bool StreamAudioBufferReader::followTakeBack(const StreamAudioBuffer::ReadLock& held) {
    const auto back = takenBackTo(held);
    if (!back) {
        return false;
    }
    takeBacksSeen = buffer->takeBacks.load(std::memory_order_acquire);
    if (*back >= readTotal) {
        return false;
    }
    const uint64_t distance = readTotal - *back;
    if (*back == 0 || distance > static_cast<uint64_t>(capacity)) {
        // Too many take-backs to tell where the reader's stream went on, or a place no longer held.
        resyncToLiveEdge(held);
        return true;
    }
    readPosition = (readPosition + capacity - static_cast<int64_t>(distance)) % capacity;
    readTotal = *back;
    return true;
}

void StreamAudioBufferReader::resyncToLiveEdge() {
    const StreamAudioBuffer::ReadLock held(*buffer);
    resyncToLiveEdge(held);
}

void StreamAudioBufferReader::resyncToLiveEdge(const StreamAudioBuffer::ReadLock& /*held*/) {
    capacity = buffer->capacity();
    readPosition = buffer->writePosition;
    readTotal = buffer->totalWritten.load(std::memory_order_acquire);
    takeBacksSeen = buffer->takeBacks.load(std::memory_order_acquire);
}

std::optional<StreamAudioBufferReader::View> StreamAudioBufferReader::viewUnlocked() const {
    if (buffer->takeBacks.load(std::memory_order_acquire) != takeBacksSeen) {
        return std::nullopt;
    }
    // The write position is the running total modulo the capacity: a write and a take-back move both
    // by the same count.
    const uint64_t written = buffer->totalWritten.load(std::memory_order_acquire);
    if (written < readTotal) {
        return std::nullopt;
    }
    View view;
    const uint64_t behind = written - readTotal;
    view.lapped = behind > static_cast<uint64_t>(capacity);
    view.total = static_cast<int64_t>(behind % static_cast<uint64_t>(capacity));
    const auto writeAt = static_cast<int64_t>(written % static_cast<uint64_t>(capacity));
    view.contiguous = writeAt >= readPosition ? writeAt - readPosition : capacity - readPosition;
    view.data = buffer->ring.data() + readPosition;
    return view;
}

void StreamAudioBufferReader::moveBack(int64_t bytes) {
    readPosition = ((readPosition - bytes) % capacity + capacity) % capacity;
    readTotal -= static_cast<uint64_t>(bytes);
}

void StreamAudioBufferReader::advance(int64_t bytes) {
    readPosition = (readPosition + bytes) % capacity;
    readTotal += static_cast<uint64_t>(bytes);
}

StreamAudioBufferReader::ReadResult StreamAudioBufferReader::read(uint8_t* out, int64_t maxLength) {
    ReadResult result;
    const StreamAudioBuffer::ReadLock held(*buffer);
    followTakeBack(held);
    if (isLapped(held)) {
        resyncToLiveEdge(held);
        result.resynced = true;
        return result;
    }
    const int64_t cap = buffer->capacity();
    int64_t wanted = std::min(maxLength, (buffer->writePosition + cap - readPosition) % cap);
    // At most two pieces: up to the ring's end, then from its start.
    while (wanted > 0) {
        const uint8_t* data = nullptr;
        int64_t length = 0;
        buffer->getReadWindow(held, readPosition, data, length);
        const int64_t piece = std::min(wanted, length);
        if (piece <= 0) {
            break;
        }
        std::memcpy(out + result.length, data, static_cast<std::size_t>(piece));
        advance(piece);
        result.length += piece;
        wanted -= piece;
    }
    return result;
}
