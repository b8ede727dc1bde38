// Frame-aware operations on the audio ring: write-position alignment, format probe, read-position
// sync and look-ahead, and the frame search in a plain memory block.

#include "stream/FrameParsers.h"
#include "stream/StreamAudioBuffer.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>

namespace {

// Candidates a reader search examines per hold of the shared lock: a writer waits for at most one
// batch, and the lock costs little per candidate.
constexpr int64_t candidatesPerLock = 1024;

constexpr int64_t adtsHeaderBytes = 9;
constexpr int64_t adtsLengthBytes = 6;
constexpr int64_t mpegHeaderBytes = 4;
constexpr int64_t flacHeaderBytes = 12;
constexpr int64_t oggCaptureBytes = 4;
constexpr int64_t tsPacketBytes = 188;
constexpr int64_t tsHeaderBytes = 4;
constexpr uint8_t tsSyncByte = 0x47;
constexpr int64_t probeMinimumBytes = 16384;
constexpr std::array<uint8_t, 4> oggCapture = {'O', 'g', 'g', 'S'};

int64_t ringIndex(int64_t position, int64_t capacity) {
    // Searches step just past the ring's end; spare them the division.
    if (position >= 0 && position < capacity) {
        return position;
    }
    if (position >= capacity && position - capacity < capacity) {
        return position - capacity;
    }
    const int64_t index = position % capacity;
    return index < 0 ? index + capacity : index;
}

// Under the held lock. Points `out` at `count` bytes from ring index `position`: in place
// when one read window holds them, else copied into `scratch` (room for count bytes), continuing at
// the ring's start. A window that ends before the ring's end ends at the write position, whose bytes
// are not written yet, so the copy stops there. Returns how many bytes are present.
int64_t headerAt(const StreamAudioBuffer::ReadLock& held, const StreamAudioBuffer& buffer, int64_t position,
                 int64_t count, uint8_t* scratch, const uint8_t*& out) {
    const uint8_t* data = nullptr;
    int64_t length = 0;
    buffer.getReadWindow(held, position, data, length);
    if (length >= count) {
        out = data;
        return count;
    }
    out = scratch;
    int64_t present = std::max<int64_t>(length, 0);
    std::memcpy(scratch, data, static_cast<std::size_t>(present));
    if (position + length == buffer.capacity()) {
        buffer.getReadWindow(held, 0, data, length);
        const int64_t more = std::clamp<int64_t>(length, 0, count - present);
        std::memcpy(scratch + present, data, static_cast<std::size_t>(more));
        present += more;
    }
    return present;
}

// Under the held lock. 0 unless all 9 header bytes have been written.
uint16_t adtsLengthAt(const StreamAudioBuffer::ReadLock& held, const StreamAudioBuffer& buffer,
                      int64_t position) {
    std::array<uint8_t, adtsHeaderBytes> scratch{};
    const uint8_t* header = nullptr;
    if (headerAt(held, buffer, position, adtsHeaderBytes, scratch.data(), header) < adtsHeaderBytes) {
        return 0;
    }
    return adtsFrameLength(header);
}

// Under the held lock. Header bytes not written yet read as zero.
std::pair<uint16_t, uint16_t> mpegInfoAt(const StreamAudioBuffer::ReadLock& held,
                                         const StreamAudioBuffer& buffer, int64_t position) {
    std::array<uint8_t, mpegHeaderBytes> scratch{};
    const uint8_t* header = nullptr;
    headerAt(held, buffer, position, mpegHeaderBytes, scratch.data(), header);
    return {mpegSamplesPerFrame(header), mpegFrameLength(header)};
}

// The MPEG header one frame length on from a candidate at offset i of a reader at r, or {0, 0} while it is
// not written in full: past the write position lie the bytes of the ring's previous lap, which would
// confirm the candidate by chance.
std::pair<uint16_t, uint16_t> mpegFollowerAt(const StreamAudioBuffer::ReadLock& held,
                                             const StreamAudioBuffer& buffer, int64_t r, int64_t i,
                                             int64_t length, int64_t available) {
    if (i + length + mpegHeaderBytes > available) {
        return {0, 0};
    }
    return mpegInfoAt(held, buffer, ringIndex(r + i + length, buffer.capacity()));
}

// Calls visit(offset, storage) for offsets from 0 while below `end`, holding the buffer's shared lock
// for batches of candidates; storage points at the ring's first byte, so that visit can reject a
// candidate by its first byte before reading a whole header. visit moves the offset on itself and
// returns true once it has found its frame, which ends the scan.
template <typename Visit> void scanHeld(const StreamAudioBuffer& buffer, int64_t end, Visit&& visit) {
    int64_t offset = 0;
    while (offset < end) {
        const StreamAudioBuffer::ReadLock held(buffer);
        const uint8_t* storage = nullptr;
        int64_t ignored = 0;
        buffer.getReadWindow(held, 0, storage, ignored);
        const int64_t batchEnd = std::min(end, offset + candidatesPerLock);
        while (offset < batchEnd) {
            if (visit(held, offset, storage)) {
                return;
            }
        }
    }
}

// Offset from the read position of the first ADTS frame whose length, and its follower's, lie
// strictly between minLength and bound; searched while offset < available - bound.
std::optional<int64_t> findAdtsPair(const StreamAudioBuffer& buffer, int64_t readPosition, int64_t available,
                                    int64_t bound, int64_t minLength, uint16_t& length) {
    const int64_t cap = buffer.capacity();
    std::optional<int64_t> found;
    scanHeld(buffer, available - bound,
             [&](const StreamAudioBuffer::ReadLock& held, int64_t& j, const uint8_t* storage) {
                 const int64_t p = ringIndex(readPosition + j, cap);
                 if (storage[p] != 0xFF) {
                     ++j;
                     return false;
                 }
                 const uint16_t first = adtsLengthAt(held, buffer, p);
                 if (first > minLength && first < bound) {
                     const uint16_t second =
                         adtsLengthAt(held, buffer, ringIndex(readPosition + j + first, cap));
                     if (second > minLength && second < bound) {
                         found = j;
                         length = first;
                         return true;
                     }
                 }
                 ++j;
                 return false;
             });
    return found;
}

void printTransportHeader(const uint8_t* header) {
    std::cout << "TEI:\t" << ((header[1] >> 7) & 1) << std::endl;
    std::cout << "PUSI:\t" << ((header[1] >> 6) & 1) << std::endl;
    std::cout << "TP:\t" << ((header[1] >> 5) & 1) << std::endl;
    std::cout << "PID:\t" << (((header[1] & 0x1F) << 8) | header[2]) << std::endl;
}

// ---- Format probe, over the bytes from the ring's start to the write position

AudioCodec probeAdts(const uint8_t* data, int64_t length, uint32_t& sampleRate, uint32_t& coreSampleRate,
                     int32_t& bitrateKbps) {
    constexpr int maxFrames = 16;
    constexpr int firstCountedFrame = 9;
    int objectType = 0;
    int rate = 0;
    int channels = 0;
    double sum = 0;
    int counted = 0;
    int64_t offset = 0;
    for (int frame = 1; frame <= maxFrames && offset + adtsLengthBytes <= length; ++frame) {
        if (!parseAdtsHeader(data + offset, objectType, rate, channels)) {
            return AudioCodec::Unknown;
        }
        const uint16_t frameLength = adtsFrameLength(data + offset);
        if (frame >= firstCountedFrame) {
            // Per-frame kbit/s, scaled by powers of two: 372 bytes at 44100 Hz give 125.
            sum += std::floor(rate * std::ldexp(1.0, -10) * frameLength * std::ldexp(1.0, -7));
            ++counted;
        }
        if (frameLength <= 9) {
            break;
        }
        offset += frameLength;
    }
    // Averaged over the frames actually counted, so that a window holding fewer than 16 frames
    // does not understate the bitrate.
    if (counted > 0) {
        const int32_t rounded =
            static_cast<int32_t>(static_cast<float>(sum) / static_cast<float>(counted)) + 4;
        bitrateKbps = rounded - rounded % 8;
    }
    sampleRate = static_cast<uint32_t>(rate);
    coreSampleRate = static_cast<uint32_t>(rate);
    if (objectType != 2) {
        return AudioCodec::Unknown;
    }
    if (rate > 24000) {
        return AudioCodec::AACLC;
    }
    // A core rate of 24000 Hz or less signals spectral band replication at twice the rate.
    sampleRate = static_cast<uint32_t>(rate) * 2;
    return channels == 1 ? AudioCodec::HEAACv2 : AudioCodec::HEAACv1;
}

AudioCodec probeMpeg(const uint8_t* data, int64_t length, uint32_t& sampleRate, uint32_t& coreSampleRate,
                     int32_t& bitrateKbps) {
    constexpr int maxFurtherFrames = 16;
    constexpr int firstCountedFrame = 9;
    int version = 0;
    int layer = 0;
    int rate = 44100;
    int bitrate = 128;
    int64_t candidate = 0;
    while (candidate + mpegHeaderBytes <= length) {
        if (data[candidate] != 0xFF) {
            ++candidate;
            continue;
        }
        const uint16_t frameLength = mpegFrameLength(data + candidate);
        bool ok = parseMpegHeader(data + candidate, &version, &layer, &rate, &bitrate);
        int64_t lastStart = candidate;
        float sum = 0;
        int counted = 0;
        if (frameLength <= 30) {
            if (frameLength == 0 || !ok) {
                ++candidate;
                continue;
            }
        } else {
            int64_t next = candidate + frameLength;
            int examined = 0;
            while (next + mpegHeaderBytes < length && examined < maxFurtherFrames && ok) {
                const uint16_t nextLength = mpegFrameLength(data + next);
                const bool nextOk = parseMpegHeader(data + next, &version, &layer, &rate, &bitrate);
                ++examined;
                lastStart = next;
                if (examined >= firstCountedFrame) {
                    sum += static_cast<float>(bitrate);
                    ++counted;
                }
                if (nextLength <= 30) {
                    ok = nextOk && nextLength != 0;
                    break;
                }
                next += nextLength;
            }
            if (!ok) {
                candidate = lastStart + 1;
                continue;
            }
        }
        if (counted == 0 && rate == 0) {
            candidate = lastStart + 1;
            continue;
        }
        const float detected = counted == 0 ? static_cast<float>(bitrate) : sum / static_cast<float>(counted);
        if (rate != 0) {
            sampleRate = static_cast<uint32_t>(rate);
            coreSampleRate = static_cast<uint32_t>(rate);
        }
        if (detected >= 8) {
            bitrateKbps = static_cast<int32_t>(detected);
        }
        if (version == 1 || version == 2) {
            if (layer == 2) {
                return AudioCodec::MP2;
            }
            if (layer == 3) {
                return AudioCodec::MP3;
            }
        }
        return AudioCodec::Unknown;
    }
    return AudioCodec::Unknown;
}

// ---- Write-position alignment: whether a frame starts at these header bytes

bool startsFrame(SyncType type, const uint8_t* header) {
    switch (type) {
    case SyncType::ADTS: {
        int objectType = 0;
        int rate = 0;
        int channels = 0;
        return header[0] == 0xFF && header[1] >= 0xF0 &&
               parseAdtsHeader(header, objectType, rate, channels) && rate != 0 && channels != 0 &&
               adtsFrameLength(header) > 10;
    }
    case SyncType::MPEGAudio: {
        int rate = 0;
        int bitrate = 0;
        return header[0] == 0xFF && header[1] > 0xDF && mpegFrameLength(header) > 10 &&
               parseMpegHeader(header, nullptr, nullptr, &rate, &bitrate) && rate != 0 && bitrate != 0;
    }
    case SyncType::Ogg:
        return std::memcmp(header, oggCapture.data(), oggCapture.size()) == 0;
    case SyncType::FLAC: {
        int extraBytes = 0;
        return isFlacFrameSync(header) && flacBlockSize(header, flacHeaderBytes, extraBytes) != 0;
    }
    case SyncType::MPEGTS:
        break;
    }
    return false;
}

} // namespace

int64_t frameLengthBound(int bitrateKbps) {
    return std::max(1, bitrateKbps / 64) * int64_t{750};
}

int findFrameStart(const uint8_t* data, int64_t length, int64_t start, SyncType type, int bitrateKbps) {
    if (type != SyncType::ADTS && type != SyncType::MPEGAudio) {
        return 0;
    }
    // The answer is an int offset.
    if (length > INT_MAX) {
        throw std::overflow_error("frame search block is longer than 2147483647 bytes");
    }
    if (data == nullptr || start < 0 || start >= length) {
        return 0;
    }
    // A frame that runs past the block counts, and so does one whose follower's header the block
    // cuts: the follower cannot be read without reading past the block.
    if (type == SyncType::ADTS) {
        const int64_t bound = frameLengthBound(bitrateKbps);
        for (int64_t i = start; i < length - adtsHeaderBytes; ++i) {
            const uint16_t frameLength = adtsFrameLength(data + i);
            if (frameLength <= 30 || frameLength >= bound) {
                continue;
            }
            if (i + frameLength + adtsLengthBytes > length) {
                return static_cast<int>(i);
            }
            const uint16_t nextLength = adtsFrameLength(data + i + frameLength);
            if (nextLength > 30 && nextLength < bound) {
                return static_cast<int>(i);
            }
        }
        return 0;
    }
    for (int64_t i = start; i < length - mpegHeaderBytes; ++i) {
        const uint16_t frameLength = mpegFrameLength(data + i);
        if (frameLength <= 30) {
            continue;
        }
        if (i + frameLength + mpegHeaderBytes > length || mpegFrameLength(data + i + frameLength) > 30) {
            return static_cast<int>(i);
        }
    }
    return 0;
}

std::optional<int64_t> findFollowedFrameStart(const uint8_t* data, int64_t length, SyncType type) {
    if (type != SyncType::ADTS && type != SyncType::MPEGAudio) {
        return std::nullopt;
    }
    const int64_t headerBytes = type == SyncType::ADTS ? adtsHeaderBytes : mpegHeaderBytes;
    for (int64_t i = 0; i + headerBytes <= length; ++i) {
        if (data[i] != 0xFF || !startsFrame(type, data + i)) {
            continue;
        }
        const int64_t frameLength = type == SyncType::ADTS ? adtsFrameLength(data + i) : mpegFrameLength(data + i);
        const int64_t next = i + frameLength;
        // A lone header also matches sync-like bytes inside audio data: the frame after it decides.
        if (next + headerBytes > length) {
            return std::nullopt;
        }
        if (startsFrame(type, data + next)) {
            return i;
        }
    }
    return std::nullopt;
}

void StreamAudioBuffer::alignWritePositionToFrame(SyncType type) {
    int64_t headerSize = 0;
    switch (type) {
    case SyncType::ADTS:
        headerSize = adtsLengthBytes;
        break;
    case SyncType::MPEGAudio:
        headerSize = mpegHeaderBytes;
        break;
    case SyncType::Ogg:
        headerSize = oggCaptureBytes;
        break;
    case SyncType::FLAC:
        headerSize = flacHeaderBytes;
        break;
    default:
        return;
    }
    std::unique_lock lock(mutex);
    // Aligned again with nothing written since (a relay's retries): the position is already a boundary.
    if (fill <= 0 || aligned) {
        return;
    }
    aligned = true;
    const int64_t cap = capacity();
    // The stream ends on a whole frame or page: nothing needs taking back. The bytes at the write
    // position itself are an older lap's, so only these framings, whose headers give their lengths, can
    // tell that a frame ends there; for FLAC the candidate there is judged by its header as before.
    int64_t first = 0;
    if (type == SyncType::MPEGAudio || type == SyncType::ADTS || type == SyncType::Ogg) {
        if (type == SyncType::Ogg ? followsAnOggPage(writePosition, cap) : followsAFrame(type, writePosition, cap)) {
            return;
        }
        first = 1;
    }
    // Backwards from the write position through the bytes written: the whole ring once it has
    // wrapped, else down to its start. A header crossing the ring's end is read across it.
    const int64_t candidates = fill < cap ? writePosition + 1 : cap;
    const uint8_t firstByte = type == SyncType::Ogg ? oggCapture[0] : 0xFF;
    std::array<uint8_t, flacHeaderBytes> scratch{};
    int64_t n = (writePosition - first + cap) % cap;
    for (int64_t k = first; k < candidates; ++k, n = n == 0 ? cap - 1 : n - 1) {
        if (ring[static_cast<std::size_t>(n)] != firstByte) {
            continue;
        }
        const uint8_t* header = ring.data() + n;
        if (n + headerSize > cap) {
            const int64_t head = cap - n;
            std::memcpy(scratch.data(), header, static_cast<std::size_t>(head));
            std::memcpy(scratch.data() + head, ring.data(), static_cast<std::size_t>(headerSize - head));
            header = scratch.data();
        }
        if (startsFrame(type, header) && followsAFrame(type, n, cap)) {
            // The bytes taken back leave the fill and the running total too; otherwise a reader at the
            // old write position would find itself a whole ring behind the new one.
            writePosition = n;
            if (fill < cap) {
                fill -= k;
            }
            const uint64_t total = totalWritten.fetch_sub(static_cast<uint64_t>(k), std::memory_order_release) -
                                   static_cast<uint64_t>(k);
            // Readers that had passed this place follow it back: under the exclusive lock no reader looks
            // now, and the count is published after the place it names.
            const uint64_t count = takeBacks.load(std::memory_order_relaxed) + 1;
            takeBackTotals[(count - 1) % takeBackHistory] = total;
            takeBacks.store(count, std::memory_order_release);
            return;
        }
    }
}

bool StreamAudioBuffer::followsAFrame(SyncType type, int64_t position, int64_t cap) const {
    // A lone header check also matches sync-like bytes inside audio data. For MPEG audio and ADTS a
    // candidate must also be where the frame before it ends (or be the very first byte written), so that
    // the next writer never lands inside a frame.
    if (type != SyncType::MPEGAudio && type != SyncType::ADTS) {
        return true;
    }
    const int64_t behind = fill < cap ? position : cap;
    if (behind == 0) {
        return true;
    }
    const int64_t longest = type == SyncType::ADTS ? 8191 : 2881;
    std::array<uint8_t, adtsLengthBytes> header{};
    for (int64_t distance = 11; distance <= std::min(longest, behind); ++distance) {
        const int64_t start = (position - distance + cap) % cap;
        if (ring[static_cast<std::size_t>(start)] != 0xFF) {
            continue;
        }
        for (std::size_t i = 0; i < header.size(); ++i) {
            header[i] = ring[static_cast<std::size_t>((start + static_cast<int64_t>(i)) % cap)];
        }
        const int64_t length = type == SyncType::ADTS ? adtsFrameLength(header.data()) : mpegFrameLength(header.data());
        if (length == distance && startsFrame(type, header.data())) {
            return true;
        }
    }
    return false;
}

bool StreamAudioBuffer::followsAnOggPage(int64_t position, int64_t cap) const {
    // The last capture pattern before the position, within the longest page, and whether the page it
    // starts ends exactly at the position according to its header and segment table.
    constexpr int64_t pageHeaderBytes = 27;
    constexpr int64_t longestPage = pageHeaderBytes + 255 + 255 * 255;
    const int64_t behind = std::min(fill < cap ? position : cap, longestPage);
    const auto at = [&](int64_t back) { return ring[static_cast<std::size_t>((position - back + cap) % cap)]; };
    for (int64_t distance = pageHeaderBytes; distance <= behind; ++distance) {
        if (at(distance) != oggCapture[0] || at(distance - 1) != oggCapture[1] || at(distance - 2) != oggCapture[2] ||
            at(distance - 3) != oggCapture[3]) {
            continue;
        }
        const int64_t segments = at(distance - 26);
        if (pageHeaderBytes + segments > distance) {
            return false;
        }
        int64_t length = pageHeaderBytes + segments;
        for (int64_t i = 0; i < segments; ++i) {
            length += at(distance - pageHeaderBytes - i);
        }
        return length == distance;
    }
    return false;
}

AudioCodec StreamAudioBuffer::probeFormat(SyncType type, uint32_t& sampleRate, uint32_t& coreSampleRate,
                                          int32_t& bitrateKbps) {
    // Held throughout: it costs the writer nothing, as the probe runs on the writer's own strand.
    const ReadLock held(*this);
    const uint8_t* data = nullptr;
    int64_t length = 0;
    getReadWindow(held, 0, data, length);
    if (length < probeMinimumBytes) {
        return AudioCodec::Uninitialized;
    }
    switch (type) {
    case SyncType::FLAC:
        return AudioCodec::FLAC;
    case SyncType::ADTS:
        return probeAdts(data, length, sampleRate, coreSampleRate, bitrateKbps);
    case SyncType::MPEGAudio:
        return probeMpeg(data, length, sampleRate, coreSampleRate, bitrateKbps);
    default:
        return AudioCodec::Unknown;
    }
}

uint16_t StreamAudioBufferReader::adtsFrameLengthAt(int64_t position) const {
    const StreamAudioBuffer::ReadLock held(*buffer);
    return adtsLengthAt(held, *buffer, ringIndex(position, buffer->capacity()));
}

std::pair<uint16_t, uint16_t> StreamAudioBufferReader::mpegFrameInfoAt(int64_t position) const {
    const StreamAudioBuffer::ReadLock held(*buffer);
    return mpegInfoAt(held, *buffer, ringIndex(position, buffer->capacity()));
}

bool StreamAudioBufferReader::syncToFrame(SyncType type, int bitrateKbps) {
    followTakeBack();
    const int64_t cap = buffer->capacity();
    int64_t fill = 0;
    int64_t available = 0;
    {
        const StreamAudioBuffer::ReadLock held(*buffer);
        fill = buffer->fill;
        available = ringIndex(buffer->writePosition - readPosition, cap);
    }
    if (fill <= 0) {
        return false;
    }
    const int64_t r = readPosition;
    // Signed distance from the read position to the frame found.
    std::optional<int64_t> found;
    switch (type) {
    case SyncType::ADTS: {
        uint16_t length = 0;
        found = findAdtsPair(*buffer, r, available, frameLengthBound(bitrateKbps), 30, length);
        break;
    }
    case SyncType::MPEGAudio:
        scanHeld(*buffer, available - mpegHeaderBytes + 1,
                 [&](const StreamAudioBuffer::ReadLock& held, int64_t& i, const uint8_t* storage) {
                     const int64_t p = ringIndex(r + i, cap);
                     const uint16_t length = storage[p] == 0xFF ? mpegInfoAt(held, *buffer, p).second : 0;
                     if (length <= 30) {
                         ++i;
                         return false;
                     }
                     if (mpegFollowerAt(held, *buffer, r, i, length, available).second != 0) {
                         found = i;
                         return true;
                     }
                     i += length + 1;
                     return false;
                 });
        break;
    case SyncType::Ogg: {
        // Backwards, over the bytes still held behind the reader; the capture pattern must have been
        // written in full. The oldest byte of a full ring lies at the write position, whose read window
        // is empty, so a reader is never put a whole ring behind, where it would see nothing to read.
        const int64_t behind = std::max<int64_t>(0, fill - available);
        scanHeld(*buffer, behind + 1,
                 [&](const StreamAudioBuffer::ReadLock& held, int64_t& i, const uint8_t* storage) {
                     const int64_t p = ringIndex(r - i, cap);
                     std::array<uint8_t, oggCaptureBytes> scratch{};
                     const uint8_t* bytes = nullptr;
                     if (storage[p] == oggCapture[0] &&
                         headerAt(held, *buffer, p, oggCaptureBytes, scratch.data(), bytes) ==
                             oggCaptureBytes &&
                         std::memcmp(bytes, oggCapture.data(), oggCapture.size()) == 0) {
                         found = -i;
                         return true;
                     }
                     ++i;
                     return false;
                 });
        break;
    }
    case SyncType::FLAC:
        scanHeld(*buffer, available - flacHeaderBytes + 1,
                 [&](const StreamAudioBuffer::ReadLock& held, int64_t& i, const uint8_t* storage) {
                     const int64_t p = ringIndex(r + i, cap);
                     std::array<uint8_t, flacHeaderBytes> scratch{};
                     const uint8_t* header = nullptr;
                     if (storage[p] == 0xFF &&
                         headerAt(held, *buffer, p, flacHeaderBytes, scratch.data(), header) ==
                             flacHeaderBytes &&
                         isFlacFrameSync(header)) {
                         const FlacFrameHeader parsed = parseFlacFrameHeader(header, flacHeaderBytes);
                         if (parsed.valid && parsed.blockSize != 0) {
                             found = i;
                             return true;
                         }
                     }
                     ++i;
                     return false;
                 });
        break;
    case SyncType::MPEGTS: {
        // A sync byte counts once the next packet's sync byte follows 188 bytes on. The headers are
        // copied under the lock and printed after it.
        const int64_t end = available - tsPacketBytes - tsHeaderBytes + 1;
        int64_t k = 0;
        while (k < end) {
            std::array<uint8_t, tsHeaderBytes> first{};
            std::array<uint8_t, tsHeaderBytes> second{};
            bool candidate = false;
            {
                const StreamAudioBuffer::ReadLock held(*buffer);
                const int64_t batchEnd = std::min(end, k + candidatesPerLock);
                const uint8_t* storage = nullptr;
                int64_t ignored = 0;
                buffer->getReadWindow(held, 0, storage, ignored);
                while (k < batchEnd && storage[ringIndex(r + k, cap)] != tsSyncByte) {
                    ++k;
                }
                if (k < batchEnd) {
                    std::array<uint8_t, tsHeaderBytes> scratch{};
                    const uint8_t* header = nullptr;
                    headerAt(held, *buffer, ringIndex(r + k, cap), tsHeaderBytes, scratch.data(), header);
                    std::memcpy(first.data(), header, first.size());
                    headerAt(held, *buffer, ringIndex(r + k + tsPacketBytes, cap), tsHeaderBytes,
                             scratch.data(), header);
                    std::memcpy(second.data(), header, second.size());
                    candidate = true;
                }
            }
            if (!candidate) {
                continue;
            }
            printTransportHeader(first.data());
            if (second[0] == tsSyncByte) {
                printTransportHeader(second.data());
                found = k + tsPacketBytes;
                break;
            }
            k += tsPacketBytes + 1;
        }
        break;
    }
    }
    if (!found) {
        return false;
    }
    // The running total moves with the position, so lapping is still detected afterwards.
    const int64_t distance = *found;
    readPosition = ringIndex(readPosition + distance, cap);
    if (distance >= 0) {
        readTotal += static_cast<uint64_t>(distance);
    } else {
        readTotal -= std::min(readTotal, static_cast<uint64_t>(-distance));
    }
    return true;
}

int64_t StreamAudioBufferReader::frameLengthAt(const StreamAudioBuffer::ReadLock& /*held*/, SyncType type,
                                               uint64_t place) const {
    const int64_t headerBytes = type == SyncType::ADTS ? adtsLengthBytes : mpegHeaderBytes;
    const uint64_t total = buffer->totalWritten.load(std::memory_order_acquire);
    if (place + static_cast<uint64_t>(headerBytes) > total) {
        return -1;
    }
    if (total - place > static_cast<uint64_t>(buffer->capacity())) {
        return 0;
    }
    // Every header byte is written and held (checked above), so it is read in place unless it crosses
    // the ring's end. Runs for each frame a listener sends: no window lookup.
    const int64_t cap = buffer->capacity();
    const int64_t index = ringIndex(readPosition + static_cast<int64_t>(place - readTotal), cap);
    std::array<uint8_t, adtsLengthBytes> scratch{};
    const uint8_t* header = buffer->ring.data() + index;
    if (index + headerBytes > cap) {
        const auto first = static_cast<std::size_t>(cap - index);
        std::memcpy(scratch.data(), header, first);
        std::memcpy(scratch.data() + first, buffer->ring.data(), static_cast<std::size_t>(headerBytes) - first);
        header = scratch.data();
    }
    const int64_t length = type == SyncType::ADTS ? adtsFrameLength(header) : mpegFrameLength(header);
    return length > headerBytes ? length : 0;
}

bool StreamAudioBufferReader::copyOut(const StreamAudioBuffer::ReadLock& /*held*/, uint64_t place,
                                      int64_t length, uint8_t* out) const {
    const uint64_t total = buffer->totalWritten.load(std::memory_order_acquire);
    const int64_t cap = buffer->capacity();
    if (length < 0 || place + static_cast<uint64_t>(length) > total || total - place > static_cast<uint64_t>(cap)) {
        return false;
    }
    int64_t index = ringIndex(readPosition + static_cast<int64_t>(place - readTotal), cap);
    while (length > 0) {
        const int64_t piece = std::min(length, cap - index);
        std::memcpy(out, buffer->ring.data() + index, static_cast<std::size_t>(piece));
        out += piece;
        length -= piece;
        index = 0;
    }
    return true;
}

std::optional<int64_t> StreamAudioBufferReader::bytesToOggPageEnd() const {
    constexpr int64_t pageHeaderBytes = 27;
    constexpr int64_t longestPage = pageHeaderBytes + 255 + 255 * 255;
    const StreamAudioBuffer::ReadLock held(*buffer);
    const int64_t cap = buffer->capacity();
    const int64_t fill = buffer->fill;
    if (fill <= 0) {
        return std::nullopt;
    }
    const int64_t available = ringIndex(buffer->writePosition - readPosition, cap);
    // The page holding the read position begins at most a longest page behind it, in bytes still held.
    const int64_t behind = std::min(std::max<int64_t>(0, fill - available), longestPage - 1);
    const auto at = [&](int64_t offset) {
        return buffer->ring[static_cast<std::size_t>(ringIndex(readPosition + offset, cap))];
    };
    for (int64_t back = 0; back <= behind; ++back) {
        const int64_t start = -back;
        if (start + oggCaptureBytes > available) {
            continue;
        }
        if (at(start) != oggCapture[0] || at(start + 1) != oggCapture[1] || at(start + 2) != oggCapture[2] ||
            at(start + 3) != oggCapture[3]) {
            continue;
        }
        if (back == 0) {
            return 0;
        }
        if (start + pageHeaderBytes > available) {
            return std::nullopt;
        }
        // Stream structure version 0 is the only one there is.
        if (at(start + 4) != 0) {
            continue;
        }
        const int64_t segments = at(start + pageHeaderBytes - 1);
        if (start + pageHeaderBytes + segments > available) {
            return std::nullopt;
        }
        int64_t length = pageHeaderBytes + segments;
        for (int64_t i = 0; i < segments; ++i) {
            length += at(start + pageHeaderBytes + i);
        }
        // A page that ends before the read position is not the one it lies in (or the pattern was part of
        // a page body): the search goes on further back.
        if (length >= back) {
            return length - back;
        }
    }
    return std::nullopt;
}

FrameLocation StreamAudioBufferReader::findNextFrame(SyncType type, int bitrateKbps) const {
    const int64_t cap = buffer->capacity();
    int64_t fill = 0;
    int64_t available = 0;
    {
        const StreamAudioBuffer::ReadLock held(*buffer);
        fill = buffer->fill;
        available = ringIndex(buffer->writePosition - readPosition, cap);
    }
    FrameLocation location;
    if (fill <= 0) {
        return location;
    }
    const int64_t r = readPosition;
    const int64_t bound = frameLengthBound(bitrateKbps);
    if (type == SyncType::ADTS) {
        uint16_t length = 0;
        if (const auto offset = findAdtsPair(*buffer, r, available, bound, 8, length)) {
            location = {1024, length, ringIndex(r + *offset, cap)};
        }
    } else if (type == SyncType::MPEGAudio) {
        // Needs room for more than a frame or so past the candidate.
        constexpr int64_t lookAhead = 500;
        if (available <= lookAhead) {
            return location;
        }
        scanHeld(*buffer, available - lookAhead,
                 [&](const StreamAudioBuffer::ReadLock& held, int64_t& i, const uint8_t* storage) {
                     const int64_t p = ringIndex(r + i, cap);
                     if (storage[p] != 0xFF) {
                         ++i;
                         return false;
                     }
                     const auto [samples, length] = mpegInfoAt(held, *buffer, p);
                     if (samples != 0 && length > 30 && length < bound) {
                         const auto [nextSamples, nextLength] =
                             mpegFollowerAt(held, *buffer, r, i, length, available);
                         if (nextSamples != 0 && nextLength > 30 && nextLength < bound) {
                             location = {samples, length, p};
                             return true;
                         }
                     }
                     ++i;
                     return false;
                 });
    }
    if (location.frameLength != 0) {
        // The frame's duration comes from its own header: a declared rate may differ from the audio's,
        // and an ADTS frame may hold several blocks of 1024 samples.
        const StreamAudioBuffer::ReadLock held(*buffer);
        std::array<uint8_t, adtsHeaderBytes> scratch{};
        const uint8_t* header = nullptr;
        const int64_t count = type == SyncType::ADTS ? adtsHeaderBytes : mpegHeaderBytes;
        if (headerAt(held, *buffer, location.position, count, scratch.data(), header) == count) {
            int rate = 0;
            if (type == SyncType::ADTS) {
                int objectType = 0;
                int channelConfig = 0;
                parseAdtsHeader(header, objectType, rate, channelConfig);
                location.samplesPerFrame = 1024 * ((header[6] & 3) + 1);
            } else {
                parseMpegHeader(header, nullptr, nullptr, &rate);
            }
            location.sampleRate = rate;
        }
    }
    return location;
}
