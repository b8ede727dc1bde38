#pragma once

// HLS output of a mount: MPEG-TS segments cut from its ring, the ID3 tags with its metadata, and the
// media and master playlists that list them.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "stream/SourceSegmenter.h"
#include "stream/StreamAudioBuffer.h"

class HTTPSourceSession;

// A growable byte buffer with big-endian appends; the ID3 tags are built in it. Held by shared_ptr so
// that a pending write keeps its bytes.
class BufferWriter {
  public:
    void writeBytes(const std::string& bytes) { data.insert(data.end(), bytes.begin(), bytes.end()); }
    void writeUInt8(uint8_t value) { data.push_back(value); }
    void writeUInt16BE(uint16_t value) { appendBE(value, 2); }
    void writeUInt32BE(uint32_t value) { appendBE(value, 4); }
    void writeUInt64BE(uint64_t value) { appendBE(value, 8); }

    std::vector<uint8_t> data;

  private:
    void appendBE(uint64_t value, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) {
            data.push_back(static_cast<uint8_t>(value >> (8 * i)));
        }
    }
};

struct PrivateFrame {
    std::string owner;
    std::string data;
};

// One segment file of a segmenter.
struct HLSSegment {
    std::string path;
    std::string fileName;
    uint64_t sequence = 0;
    bool markedForRemoval = false;
    // Segments before this one were lost (their files could not be written): the playlist puts a
    // discontinuity in front of it.
    bool discontinuity = false;
    double duration = 0;
    // System-clock time the file was opened, nanoseconds since the epoch, whole milliseconds.
    int64_t startTime = 0;
};

// The 90 kHz clock of a segmenter's audio: the frames' durations summed without rounding (the part of
// a tick left over is carried in units of 1/rate of a tick), so that a segment's timestamp is exactly
// the previous one's plus the duration of the frames between them.
struct TransportStreamClock {
    uint64_t ticks = 0;
    uint64_t remainder = 0;
    int64_t rate = 0;

    // Adds frames of samples at sampleRate Hz; a rate of 0 or less adds nothing.
    void add(int64_t samples, int64_t sampleRate);
};

// The 8 bytes of a 33-bit, 90 kHz transport-stream timestamp, big-endian.
std::string encodeTransportStreamTimestamp(uint64_t ticks);
// "/hls" followed by the mount name: the segment directory below the web root and its URL path.
std::string hlsPathForMount(const std::string& mount);
// An ISO 8601 UTC time with milliseconds and the offset "+00:00".
std::string formatProgramDateTime(int64_t nanosecondsSinceEpoch);

// The ID3 tags that open every segment file: the PRIV transport-stream timestamp tag, then the text
// tag from the mount's metadata (the song text when there is no "title").
std::vector<uint8_t> buildID3Tags(uint64_t ticks, const std::map<std::string, std::string>& metadata,
                                  const std::string& song);

// The inputs of a media playlist other than the segments: what the segmenter and the request supply.
struct MediaPlaylistParams {
    int targetDuration = 6;
    unsigned segmentsInPlaylist = 5;
    // Put in front of every file name in the playlist.
    std::string uriPrefix;
    std::string song;
    bool discontinuity = false;
    uint64_t discontinuityCount = 0;
    // Segments with a discontinuity that have left the segment list; they count in the discontinuity
    // sequence like those still listed before the window.
    uint64_t removedDiscontinuities = 0;
};
void appendMediaPlaylist(std::string& out, const std::vector<HLSSegment>& segments, const MediaPlaylistParams& params);
// The master playlist of one variant; codecs is left out for MPEG audio.
void appendMasterPlaylist(std::string& out, int bitrateKbps, const std::string& codecs, const std::string& variantUri);

// Cuts one mount's audio into HLS segment files that begin with ID3 tags, keeps the list of finished
// segments and builds the playlists. Owned by the mount's source session; every step, timer wait and
// file write runs on the source session's strand. `lock` guards the segment list, `current`, the
// counters and the settings against the threads that build playlists.
class HLSSegmenter final : public SourceSegmenter, public std::enable_shared_from_this<HLSSegmenter> {
  public:
    static constexpr std::size_t workBufferSize = 131072;

    HLSSegmenter(std::shared_ptr<HTTPSourceSession> source, boost::asio::io_context& ioContext,
                 boost::asio::io_context::strand& strand);
    ~HLSSegmenter() override;
    HLSSegmenter(const HLSSegmenter&) = delete;
    HLSSegmenter& operator=(const HLSSegmenter&) = delete;

    // Installs the maker through which sources make their segmenters; called once at start-up.
    static void install();
    // At start-up, before any source runs: removes the segment files a previous process left in the web
    // root's "hls" folder (after a kill they would be served as live), and the folders thus emptied of
    // mounts that no longer segment.
    static void clearSegmentFoldersAtStart();

    // SourceSegmenter
    void start() override;
    // Ends segmentation for good; only the first call acts. Callable from any thread.
    void stop() override;
    // On the source's strand: drops the source; the open file, the segments and the counters stay.
    void pause() override;
    void resume(const std::shared_ptr<HTTPSourceSession>& source) override;

    int getTargetDuration() const override;
    std::size_t getSegmentCount() const override;
    bool isStopped() const override { return stopped.load(); }
    std::string getOutputDirectory() const;

    // Appends nothing without a source (paused or stopped).
    void getMediaPlaylist(std::string& out, const std::string& host, uint16_t port, bool tls, bool discontinuity,
                          uint64_t discontinuityCount) const override;
    // Both from one read of the segment list and the source.
    void getMediaPlaylistAndRefresh(std::string& out, int& refreshSeconds, const std::string& host, uint16_t port,
                                    bool tls, bool discontinuity, uint64_t discontinuityCount) const override;
    static void getMasterPlaylist(const std::shared_ptr<HTTPSourceSession>& source, std::string& out,
                                  const std::string& host, uint16_t port, bool tls, const std::string& listenerId,
                                  const std::string& extraQuery);

    static bool appendPrivFrame(const PrivateFrame& frame, BufferWriter& out);
    static bool appendTextFrame(uint32_t frameId, const std::string& text, BufferWriter& out);

    // From a metadata update, on any thread: the next step starts a new segment, whose text tag carries it.
    void requestCut() override { cutRequested.store(true); }

  private:
    void processStreamingAudio();
    void scheduleProcessing();
    void writeAudio(int64_t bytes, std::function<void()> onWritten);
    void openNextSegment(std::function<void()> onOpened);
    void detectSyncType();
    void removeOldSegments();
    void clearOutputDirectory();
    void writeID3Tag(std::function<void()> onWritten);
    // The current segment's file could not be made or written: it is dropped and its audio skipped up
    // to the next cut, which tries a new file.
    void dropCurrentSegment(const std::string& error);
    std::shared_ptr<HTTPSourceSession> currentSource() const;
    bool fileOpen() const;

    boost::asio::io_context& ioContext;
    boost::asio::io_context::strand& strand;
    mutable std::shared_mutex lock;
    std::shared_ptr<HTTPSourceSession> source;
    std::string mountName;
    StreamAudioBufferReader reader;
    std::vector<HLSSegment> segments;
    // segments.size(), set under the exclusive lock with each change: counts need no lock.
    std::atomic<std::size_t> listedCount{0};
    // Counts the changes of the segment list; changed under the exclusive lock.
    uint64_t segmentsVersion = 0;
    // What a media playlist's text is made of: every player without a discontinuity of its own asks for
    // the same text until the next segment is listed. With relative paths the address is left out.
    struct PlaylistKey {
        uint64_t segmentsVersion = 0;
        int targetDuration = 0;
        unsigned segmentsInPlaylist = 0;
        bool discontinuity = false;
        uint64_t discontinuityCount = 0;
        bool relativePaths = false;
        bool tls = false;
        uint16_t port = 0;
        std::string host;
        std::string song;
        bool operator==(const PlaylistKey&) const = default;
    };
    // The media playlist written last, and its key.
    struct RenderedPlaylist {
        bool valid = false;
        PlaylistKey key;
        std::string text;
    };
    mutable std::mutex renderedMutex;
    mutable RenderedPlaylist rendered;
    HLSSegment current;
    // Empty until the source's content type names a framing the segmenter knows.
    std::optional<SyncType> syncType;
    std::atomic<bool> stopped{false};
    std::atomic<bool> cutRequested{false};
    bool syncSupported = false;
    uint64_t bytesInSegment = 0;
    TransportStreamClock clock;
    std::unique_ptr<uint8_t[], void (*)(uint8_t*)> workBuffer;
    // Bytes of the write in flight from the work buffer.
    uint64_t workBufferLength = 0;
    std::unique_ptr<boost::asio::posix::stream_descriptor> file;
    uint64_t segmentCounter = 0;
    // The current segment is written to this name and renamed to its own when whole.
    std::string temporaryPath;
    // The current segment's file failed; its audio is read past without being written.
    bool segmentFailed = false;
    // Segments were lost since the last listed one; the next listed one carries a discontinuity.
    uint64_t lostSegments = 0;
    // A write error has been logged and no segment has been written whole since.
    bool writeErrorLogged = false;
    // Listed segments with a discontinuity that have left the list (under the lock).
    uint64_t removedDiscontinuities = 0;
    uint64_t segmentBytes = 98304;
    unsigned segmentsInPlaylist = 5;
    boost::asio::steady_timer timer;
    bool waitPending = false;
    // One file write is outstanding (tags or audio); a resume then only lets the chain go on.
    bool writePending = false;
    std::chrono::system_clock::time_point createdAt;
};
