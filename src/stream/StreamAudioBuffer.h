#pragma once

// The ring of a mount's audio that one source writes and every listener reads, with the frame sync
// searches that find where a reader may start.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

// The framing a sync search looks for.
enum class SyncType : int {
    ADTS = 0,
    MPEGTS = 1,
    MPEGAudio = 2,
    Ogg = 3,
    FLAC = 4,
};

// The codec detected in a stream; Uninitialized until something has been detected.
// Where a new reader starts, relative to the write position (the "latency" query value chooses it).
enum class StartMode : int {
    // 1024 bytes behind the newest audio.
    LiveEdge = 0,
    // An eighth of the fill behind ("latency=low").
    Low = 1,
    // A third of the fill ahead, that is two thirds behind once the ring is full (the default).
    Normal = 2,
    // The oldest audio in the ring ("latency=high" or "faststart").
    Oldest = 3,
};

enum class AudioCodec : int {
    Uninitialized = 0,
    MP3 = 1,
    MP2 = 2,
    Vorbis = 3,
    Opus = 4,
    FLAC = 5,
    AACMain = 6,
    AACLC = 7,
    HEAACv1 = 8,
    HEAACv2 = 9,
    xHEAAC = 10,
    Unknown = 11,
};

// Display name shown in status documents; any value outside the known range is "Unknown".
std::string_view audioCodecName(AudioCodec codec);

// The next frame found by a look-ahead; all zero when nothing was found.
struct FrameLocation {
    int64_t samplesPerFrame = 0;
    int64_t frameLength = 0;
    int64_t position = 0;
    // The rate of the frame's own header in Hz (for HE-AAC the core rate its samples count at).
    int64_t sampleRate = 0;
};

// Upper bound of a plausible frame at a bitrate in kbit/s: max(1, bitrate / 64) * 750 bytes.
int64_t frameLengthBound(int bitrateKbps);

// Offset of the first ADTS or MPEG audio frame at or after start that is followed by another
// plausible frame, in a plain memory block; 0 when none is found or the arguments are out of range.
int findFrameStart(const uint8_t* data, int64_t length, int64_t start, SyncType type, int bitrateKbps);

// Offset of the first ADTS or MPEG audio frame in a plain memory block whose follower's header is in the
// block too and starts a frame; nothing when there is none (yet), and for other types.
std::optional<int64_t> findFollowedFrameStart(const uint8_t* data, int64_t length, SyncType type);

// Allocator that gives the ring storage a fixed alignment.
template <typename T, std::size_t Alignment> struct tavlAlignedAllocator {
    using value_type = T;
    template <typename U> struct rebind {
        using other = tavlAlignedAllocator<U, Alignment>;
    };

    tavlAlignedAllocator() = default;
    template <typename U> tavlAlignedAllocator(const tavlAlignedAllocator<U, Alignment>&) noexcept {}

    T* allocate(std::size_t n) {
        return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{Alignment}));
    }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, std::align_val_t{Alignment}); }

    template <typename U> bool operator==(const tavlAlignedAllocator<U, Alignment>&) const noexcept {
        return true;
    }
};

// Fixed-capacity byte ring holding a mount's most recent audio. Written by the mount's source
// session, read by any number of StreamAudioBufferReader cursors; shared through std::shared_ptr.
// Its lock guards the ring, the write position and the fill: exclusive for writes, shared for reads, which
// hold it through a ReadLock.
class StreamAudioBuffer final {
  public:
    // A shared hold on the ring: while one is held no write runs, so the bytes, the write position and the
    // totals stay as they are. The methods that read the ring's state in place take one as proof. Moved,
    // never copied; empty when default-made or released.
    class ReadLock {
      public:
        ReadLock() = default;
        explicit ReadLock(const StreamAudioBuffer& ring) : lock(ring.mutex) {}
        bool held() const { return lock.owns_lock(); }
        void release() {
            if (lock.owns_lock()) {
                lock.unlock();
            }
        }

      private:
        std::shared_lock<std::shared_mutex> lock;
    };
    ReadLock lockForReading() const { return ReadLock(*this); }

    explicit StreamAudioBuffer(int64_t capacity);
    virtual ~StreamAudioBuffer();

    StreamAudioBuffer(const StreamAudioBuffer&) = delete;
    StreamAudioBuffer& operator=(const StreamAudioBuffer&) = delete;

    // Appends length bytes at the write position, wrapping at the ring's end.
    virtual void write(const uint8_t* data, int64_t length);
    // Bytes readable from readPosition: up to the write position modulo the capacity when wrap is
    // true, else in one piece before the ring's end. Takes the shared lock.
    virtual int64_t getDistance(int64_t readPosition, bool wrap) const;
    // The same under a lock the caller holds.
    int64_t getDistance(const ReadLock& held, int64_t readPosition, bool wrap) const;
    // The contiguous window a reader at offset may copy, valid while the lock is held.
    void getReadWindow(const ReadLock& held, int64_t offset, const uint8_t*& data, int64_t& length) const;
    // True when the byte at a place in the running total has been overwritten: under the lock no write
    // is half done, so the total matches the ring's contents.
    bool overwritten(const ReadLock& held, uint64_t place) const;
    // Storage size; constant for the buffer's life.
    virtual int64_t capacity() const;

    // Moves the write position back to the start of the last frame (ADTS, MPEG audio, Ogg, FLAC), so
    // that the next writer continues on a frame boundary; the bytes taken back leave the fill and the
    // total. A position where a whole MPEG audio or ADTS frame or Ogg page ends stays, and so does one
    // already aligned with nothing written since. Each take-back is recorded for the readers: one that
    // had passed the new position follows it back there (StreamAudioBufferReader::followTakeBack).
    void alignWritePositionToFrame(SyncType type);
    // Detects the codec from the bytes between the ring's start and the write position. Uninitialized
    // while fewer than 16384 bytes are there; outputs are written only when frames are recognised.
    // Runs on the writer's strand.
    AudioCodec probeFormat(SyncType type, uint32_t& sampleRate, uint32_t& coreSampleRate, int32_t& bitrateKbps);

    // Every byte the ring holds, oldest first. Takes the shared lock.
    std::vector<uint8_t> snapshot() const;

    int64_t writePositionForTest() const;

    // Running total of every byte written; readable without the lock.
    alignas(64) std::atomic<uint64_t> totalWritten{0};
    // How many times the write position was moved back; readable without the lock.
    std::atomic<uint64_t> takeBacks{0};

  private:
    friend class StreamAudioBufferReader;

    // The window without the proof, for the ring's own code under its lock.
    void windowAt(int64_t offset, const uint8_t*& data, int64_t& length) const;

    // Taken shared by readers through ReadLock. Every lock and unlock writes its cache line, so it has
    // that line to itself: the totals are read by every consumer on each send and written by the writer
    // alone.
    alignas(64) mutable std::shared_mutex mutex;

    // Take-backs remembered: a reader further behind in them than this starts again at the live edge.
    static constexpr std::size_t takeBackHistory = 8;

    // Whether a frame of the given framing ends exactly at position; the caller holds the lock.
    bool followsAFrame(SyncType type, int64_t position, int64_t cap) const;
    // Whether a whole Ogg page ends exactly at position; the caller holds the lock.
    bool followsAnOggPage(int64_t position, int64_t cap) const;

    std::vector<uint8_t, tavlAlignedAllocator<uint8_t, 16>> ring;
    int64_t writePosition = 0;
    int64_t fill = 0;
    // Where take-back n (counted from 1) left the running total, at index (n - 1) % takeBackHistory.
    std::array<uint64_t, takeBackHistory> takeBackTotals{};
    // The write position was aligned and nothing has been written since.
    bool aligned = false;
};

// One consumer's cursor on a StreamAudioBuffer. A plain value member of its consumer, used only on
// that consumer's strand. Besides the ring index it tracks its place in the ring's running total,
// so that a reader the writer has lapped is detected and never handed overwritten bytes.
class StreamAudioBufferReader {
  public:
    struct ReadResult {
        int64_t length = 0;
        // The reader had been lapped and was moved to the live edge before reading.
        bool resynced = false;
    };

    explicit StreamAudioBufferReader(std::shared_ptr<StreamAudioBuffer> buffer);
    virtual ~StreamAudioBufferReader();

    StreamAudioBufferReader(const StreamAudioBufferReader&) = default;
    StreamAudioBufferReader& operator=(const StreamAudioBufferReader&) = default;
    StreamAudioBufferReader(StreamAudioBufferReader&&) = default;
    StreamAudioBufferReader& operator=(StreamAudioBufferReader&&) = default;

    // Places the read position relative to the write position (see StartMode). No-op on an empty ring.
    void setStartPosition(StartMode mode);
    // Bytes between the read and the write position, modulo the capacity.
    int64_t bytesAvailable() const;
    int64_t bufferCapacity() const;

    // True when bytes from the read position on have been overwritten since they were written, or were
    // taken back by the writer and the reader has not followed (followTakeBack). Also covers a chunk sent
    // straight out of the ring: check before advancing past it.
    bool isLapped() const;
    // Follows the take-backs of the write position since the reader last looked: a reader that had
    // passed the place the writer went back to moves back to it, so that its next byte is the first one
    // written there. True when the reader moved. Costs one atomic load when nothing was taken back.
    bool followTakeBack();
    // The same under a lock the caller holds.
    bool followTakeBack(const StreamAudioBuffer::ReadLock& held);
    // The lowest place in the running total that the writer went back to since the reader last looked
    // (0 when more take-backs happened than are remembered), or nothing.
    std::optional<uint64_t> takenBackTo(const StreamAudioBuffer::ReadLock& held) const;
    // Moves the reader to the live edge: it reads the next bytes written.
    void resyncToLiveEdge();
    // Moves the read position on by bytes the consumer has taken out of the ring.
    void advance(int64_t bytes);
    // Moves the read position back by bytes the consumer took but did not use.
    void moveBack(int64_t bytes);

    // ADTS frame length of the header at a ring position (0 when there is none); crosses the ring's end.
    uint16_t adtsFrameLengthAt(int64_t position) const;
    // Samples per frame and frame length of the MPEG audio header at a ring position.
    std::pair<uint16_t, uint16_t> mpegFrameInfoAt(int64_t position) const;
    // Moves the read position to a frame boundary within the buffered bytes; unchanged when none.
    // True when a boundary was found (the read position may not have moved).
    bool syncToFrame(SyncType type, int bitrateKbps);
    // The next ADTS or MPEG audio frame at or after the read position, without moving.
    FrameLocation findNextFrame(SyncType type, int bitrateKbps) const;
    // Bytes from the read position to the end of the Ogg page it lies in, by that page's header and
    // segment table: 0 at a page start. Nothing when no page holding the read position begins in the
    // bytes held behind it, or when that page's header is not written in full yet.
    std::optional<int64_t> bytesToOggPageEnd() const;
    // The length of the MPEG audio or ADTS frame whose header is at a place in the ring's running total:
    // -1 while that header is not written in full, 0 when it does not parse or is no longer held.
    int64_t frameLengthAt(const StreamAudioBuffer::ReadLock& held, SyncType type, uint64_t place) const;
    // Copies the bytes from a place in the running total; false unless all of them are written and none
    // is overwritten.
    bool copyOut(const StreamAudioBuffer::ReadLock& held, uint64_t place, int64_t length, uint8_t* out) const;
    // What lies ahead of the reader by the writer's published total, read without the lock: the bytes
    // in all (modulo the capacity, as getDistance counts them) and in one piece from data on before the
    // ring's end, and whether the reader was lapped. Reads no ring byte, so it is only a bound: the bytes are checked
    // under the lock before they are read. Nothing when a take-back is unseen or under way (the caller
    // then looks under the lock).
    struct View {
        const uint8_t* data = nullptr;
        int64_t total = 0;
        int64_t contiguous = 0;
        bool lapped = false;
    };
    std::optional<View> viewUnlocked() const;
    // Copies up to maxLength bytes in at most two pieces and advances past them. A lapped reader
    // is moved to the live edge first, so it copies nothing and reports resynced.
    ReadResult read(uint8_t* out, int64_t maxLength);

    int64_t getReadPosition() const { return readPosition; }
    // The read position expressed in the ring's running total.
    uint64_t getReadTotal() const { return readTotal; }
    const std::shared_ptr<StreamAudioBuffer>& getBuffer() const { return buffer; }

  private:
    bool isLapped(const StreamAudioBuffer::ReadLock& held) const;
    void resyncToLiveEdge(const StreamAudioBuffer::ReadLock& held);

    int64_t readPosition = 0;
    int64_t capacity = 0;
    std::shared_ptr<StreamAudioBuffer> buffer;
    uint64_t readTotal = 0;
    // The buffer's take-back count when this reader last followed.
    uint64_t takeBacksSeen = 0;
};
