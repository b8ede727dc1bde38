// The HLS segmenter: ID3 tags and timestamps, segment files cut from a mount's ring and written on
// its strand, the segment list, and the media and master playlists.

#include "hls/HLSSegmenter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <new>
#include <string_view>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "HttpHelpers.h"
#include "MountConfig.h"
#include "ServerConfig.h"
#include "logger.h"
#include "stream/HTTPSourceSession.h"
#include "stream/StreamFormat.h"

namespace {

// A syncsafe number carries 7 bits in each of 4 bytes, so 28 bits is the most it can hold:
// 268435455. The frame and tag writers test their lengths against this before calling
// writeSyncsafe, which would silently lose the higher bits.
constexpr uint32_t maxSyncsafe = (1U << 28) - 1;
const std::string timestampOwner = "com.apple.streaming.transportStreamTimestamp";

// The top bit of each byte stays zero, so a length inside a tag cannot look like the sync pattern
// of an audio frame. 257 is written as 00 00 02 01: 257 >> 7 is 2, and the low seven bits are 1.
void writeSyncsafe(BufferWriter& out, uint32_t value) {
    out.writeUInt8(static_cast<uint8_t>((value >> 21) & 0x7F));
    out.writeUInt8(static_cast<uint8_t>((value >> 14) & 0x7F));
    out.writeUInt8(static_cast<uint8_t>((value >> 7) & 0x7F));
    out.writeUInt8(static_cast<uint8_t>(value & 0x7F));
}

// The array type of 5 admits only four-letter literals with their ending zero. Each letter passes
// through uint8_t first, so a signed char cannot smear its sign over the other bytes; "PRIV" gives
// 0x50524956.
constexpr uint32_t frameId(const char (&id)[5]) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(id[0])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(id[1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(id[2])) << 8) | static_cast<uint32_t>(static_cast<uint8_t>(id[3]));
}

// Puts the 10-byte tag header in front of the frames.
void prependTagHeader(BufferWriter& frames) {
    BufferWriter header;
    // The four bytes are the letters "ID3" and the major version 4; the revision and the flags
    // follow as zero bytes.
    header.writeUInt32BE(0x49443304);
    header.writeUInt8(0);
    header.writeUInt8(0);
    // A text tag too large for the header's field is written without its frames.
    if (frames.data.size() > maxSyncsafe) {
        frames.data.clear();
    }
    // The size is taken before the header is inserted, because the field counts only what follows
    // the 10 header bytes.
    writeSyncsafe(header, static_cast<uint32_t>(frames.data.size()));
    frames.data.insert(frames.data.begin(), header.data.begin(), header.data.end());
}

// Falls back to "mp3" when the source sent no content type or one without a segment extension, so
// a segment always gets a name. openNextSegment also decides by this result: only "ts" leaves out
// the ID3 tags.
std::string extensionFor(const HeaderFields& headers, const std::string& mount) {
    const auto it = headers.find("content-type");
    if (it == headers.end()) {
        return "mp3";
    }
    const std::string& type = it->second;
    const auto format = formatOfContentType(type);
    if (format == StreamFormat::Ogg) {
        LOG(spdlog::level::warn, "{}: Ogg not supported for HLS.", mount);
    }
    const std::string_view extension = format ? hlsSegmentExtension(*format) : std::string_view();
    if (extension.empty()) {
        LOG(spdlog::level::warn, "{}: Unsupported stream type for HLS: {}.", mount, escapeLogText(type));
        return "mp3";
    }
    return std::string(extension);
}

// The clock is cut to whole milliseconds but kept in nanoseconds, the unit formatProgramDateTime
// expects for a segment's start.
int64_t nowMillisecondsAsNanoseconds() {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    return ms * 1000000;
}

// A segment file is written under its name with this suffix and renamed when whole, so a listed name
// never holds a partial segment.
constexpr std::string_view temporarySuffix = ".tmp";

// Whether a file name is one this segmenter's naming gives: "segment_<digits>_<digits>.<ext>", or the
// same followed by the temporary suffix.
bool isSegmentFileName(const std::string& name) {
    // Deletion rests on this test, so it has to stay in step with the name openNextSegment builds.
    // For "segment_1000_12.mp3.tmp" the first pass reads 1000 and wants '_', the second reads 12
    // and wants '.', and "mp3" is left to be judged once the suffix is off.
    static const std::string prefix = "segment_";
    if (name.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    std::size_t i = prefix.size();
    for (int part = 0; part < 2; ++part) {
        const std::size_t begin = i;
        while (i < name.size() && name[i] >= '0' && name[i] <= '9') {
            ++i;
        }
        // At least one digit is required in each part, and the end of the name is tested before
        // name[i] is read, so "segment_" and "segment_12" are both refused.
        if (i == begin || i >= name.size() || name[i] != (part == 0 ? '_' : '.')) {
            return false;
        }
        ++i;
    }
    std::string_view extension = std::string_view(name).substr(i);
    if (extension.ends_with(temporarySuffix)) {
        extension.remove_suffix(temporarySuffix.size());
    }
    return isHLSSegmentExtension(extension);
}

// Memory from the aligned operator new must go back through the aligned delete with the same
// alignment, so the 16 here and the one in the constructor have to change together.
void freeWorkBuffer(uint8_t* p) { ::operator delete(p, std::align_val_t{16}); }

} // namespace

// ---- Helpers

void TransportStreamClock::add(int64_t samples, int64_t sampleRate) {
    // Non-positive input is ignored, which also keeps the conversions to unsigned below from
    // turning a negative count into a huge one, and the division from having a zero divisor.
    if (samples <= 0 || sampleRate <= 0) {
        return;
    }
    // A remainder of 900 at 44100 Hz becomes 900 * 48000 / 44100 = 979 at 48000 Hz, the same
    // fraction of a tick. Without this a change of rate would misread the carried part.
    if (rate != sampleRate) {
        // The fraction of a tick carried over, restated in the new rate's units.
        remainder = rate > 0 ? remainder * static_cast<uint64_t>(sampleRate) / static_cast<uint64_t>(rate) : 0;
        rate = sampleRate;
    }
    // The clock runs at 90000 ticks a second, and the remainder is carried so that rounding never
    // adds up. A frame of 1152 samples at 44100 Hz gives 2351 ticks and a remainder of 900; after
    // 49 such frames the remainders make one more tick, for exactly 115200 ticks, or 1.28 s.
    const uint64_t numerator = static_cast<uint64_t>(samples) * 90000 + remainder;
    ticks += numerator / static_cast<uint64_t>(rate);
    remainder = numerator % static_cast<uint64_t>(rate);
}

// The value is a 33-bit MPEG timestamp in eight big-endian bytes with the upper 31 bits zero. The
// mask makes it wrap to zero after 2^33 ticks, about 26.5 hours of audio, as transport stream
// timestamps do.
std::string encodeTransportStreamTimestamp(uint64_t ticks) {
    BufferWriter out;
    out.writeUInt64BE(ticks & ((uint64_t{1} << 33) - 1));
    return std::string(out.data.begin(), out.data.end());
}

// The mount brings its own leading slash: "/live" gives "/hls/live". Segment files are stored
// under this path below the web root, and the playlists build their segment addresses with the
// same "/hls" in front of the mount.
std::string hlsPathForMount(const std::string& mount) { return "/hls" + mount; }

std::string formatProgramDateTime(int64_t nanosecondsSinceEpoch) {
    // fmt 9 prints neither milliseconds nor the "+00:00" offset for time points: written by hand.
    const int64_t ms = nanosecondsSinceEpoch / 1000000;
    int64_t seconds = ms / 1000;
    int64_t millis = ms % 1000;
    // Division rounds toward zero, so a time before 1970 leaves a negative rest: -1 ms gives 0 s
    // and -1 ms, which becomes -1 s and 999 ms.
    if (millis < 0) {
        millis += 1000;
        --seconds;
    }
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // gmtime_r fills the caller's own structure; gmtime's shared one could be overwritten by
    // another thread that renders a playlist at the same time.
    gmtime_r(&t, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
    return text;
}

bool HLSSegmenter::appendPrivFrame(const PrivateFrame& frame, BufferWriter& out) {
    // The length counts the owner, its ending zero byte and the data, but not the frame's own
    // 10-byte header. For the timestamp that is 44 + 1 + 8 = 53.
    const uint32_t length = static_cast<uint32_t>(frame.owner.size() + frame.data.size() + 1);
    if (length > maxSyncsafe) {
        return false;
    }
    out.writeUInt32BE(frameId("PRIV"));
    writeSyncsafe(out, length);
    out.writeUInt16BE(0);
    out.writeBytes(frame.owner);
    out.writeUInt8(0);
    out.writeBytes(frame.data);
    return true;
}

// Writes one text frame, or returns false and leaves out untouched when the text does not fit. The
// length covers the encoding byte, the text and its ending zero, so "Hi" has length 4.
bool HLSSegmenter::appendTextFrame(uint32_t id, const std::string& text, BufferWriter& out) {
    const uint32_t length = static_cast<uint32_t>(text.size() + 2);
    // The full-width size is tested as well, because the 32-bit length of a huge text could have
    // wrapped round to a small number.
    if (text.size() > maxSyncsafe || length > maxSyncsafe) {
        return false;
    }
    out.writeUInt32BE(id);
    writeSyncsafe(out, length);
    out.writeUInt16BE(0);
    // Encoding 3 is UTF-8 in ID3v2.4; the bytes of the text are written as they come, without
    // conversion.
    out.writeUInt8(3);
    out.writeBytes(text);
    out.writeUInt8(0);
    return true;
}

// Gives two complete tags back to back, first the timestamp and then the text. They are kept apart
// so that text too large for a tag empties only the second one, and the player still gets the
// timestamp it needs to line the segment up.
std::vector<uint8_t> buildID3Tags(uint64_t ticks, const std::map<std::string, std::string>& metadata,
                                  const std::string& song) {
    BufferWriter timestamp;
    HLSSegmenter::appendPrivFrame({timestampOwner, encodeTransportStreamTimestamp(ticks)}, timestamp);
    prependTagHeader(timestamp);

    BufferWriter text;
    const std::string* title = findHeader(metadata, "title");
    // The title frame is attempted even when there is no title field, with the song text in its
    // place; the frames below appear only for fields that are present.
    HLSSegmenter::appendTextFrame(frameId("TIT2"), title != nullptr ? *title : song, text);
    static const std::pair<uint32_t, const char*> optional[] = {
        {frameId("TPE1"), "artist"},      {frameId("TCOM"), "composer"}, {frameId("TALB"), "album"},
        {frameId("TDRC"), "year"},        {frameId("TCON"), "category"}, {frameId("WXXX"), "artwork_url"},
        {frameId("TSRC"), "isrc"},        {frameId("TPUB"), "label"},    {frameId("TXXX"), "genre"},
    };
    for (const auto& [id, key] : optional) {
        if (const std::string* value = findHeader(metadata, key)) {
            // The result is not needed: a value too long for a frame adds nothing to the tag, and
            // the other frames stay valid.
            HLSSegmenter::appendTextFrame(id, *value, text);
        }
    }
    prependTagHeader(text);

    std::vector<uint8_t> out = std::move(timestamp.data);
    out.insert(out.end(), text.data.begin(), text.data.end());
    return out;
}

void appendMediaPlaylist(std::string& out, const std::vector<HLSSegment>& segments, const MediaPlaylistParams& params) {
    out.reserve(out.size() + 512);
    const std::size_t n = segments.size();
    // Only the newest segments are listed. With 8 held and 5 wanted, first is 3 and the segments 3
    // to 7 appear; with fewer than wanted the list starts at 0.
    const std::size_t first = n > params.segmentsInPlaylist ? n - params.segmentsInPlaylist : 0;
    out += "#EXTM3U\n#EXT-X-TARGETDURATION:" + std::to_string(params.targetDuration) + "\n#EXT-X-VERSION:3\n";
    // The sequence number comes from the segment itself, not from its index, since older entries
    // leave the vector. An empty list announces 1.
    out += "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first < n ? segments[first].sequence : 1) + "\n";
    // A playlist without segments has no date to give: the tag is left out rather than written empty.
    if (first < n) {
        out += "#EXT-X-PROGRAM-DATE-TIME:" + formatProgramDateTime(segments[first].startTime) + "\n";
    }
    // The discontinuity sequence is that of the first listed segment: every lost stretch up to and
    // including the one in front of it counts; later ones are marked in the list.
    uint64_t discontinuitySequence = params.discontinuityCount + params.removedDiscontinuities;
    // Segments that are held but no longer listed count here, and those already deleted come in
    // through removedDiscontinuities. So the number does not fall back when an old segment is
    // deleted.
    for (std::size_t i = 0; i < n && i <= first; ++i) {
        discontinuitySequence += segments[i].discontinuity ? 1 : 0;
    }
    out += "#EXT-X-DISCONTINUITY-SEQUENCE:" + std::to_string(discontinuitySequence) + "\n";
    // This mark is for the listener's own change of source and stands in front of the first listed
    // segment. The caller passes it for a single playlist.
    if (params.discontinuity) {
        out += "#EXT-X-DISCONTINUITY\n";
    }
    std::string title;
    title.reserve(params.song.size());
    // Line breaks are taken out of the song, because the title sits on the #EXTINF line and a
    // break in it would make the rest look like a segment address.
    for (const char c : params.song) {
        if (c != '\r' && c != '\n') {
            title += c;
        }
    }
    for (std::size_t i = first; i < n; ++i) {
        // The first listed segment gets no mark here, since its discontinuity is already part of
        // the sequence number above.
        if (i > first && segments[i].discontinuity) {
            out += "#EXT-X-DISCONTINUITY\n";
        }
        out += fmt::format("#EXTINF:{},{}\n{}{}\n", segments[i].duration, title, params.uriPrefix,
                           segments[i].fileName);
    }
}

void appendMasterPlaylist(std::string& out, int bitrateKbps, const std::string& codecs, const std::string& variantUri) {
    out.reserve(out.size() + 512);
    // Without known codecs the whole attribute is left out, rather than written with an empty
    // value.
    const std::string codecsAttribute = codecs.empty() ? std::string() : ",CODECS=\"" + codecs + "\"";
    // BANDWIDTH is in bits per second, so 128 becomes 128000. The multiplication is done in 64
    // bits so that a large declared bitrate cannot overflow int.
    out += fmt::format("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH={}{}\n{}\n", static_cast<int64_t>(bitrateKbps) * 1000,
                       codecsAttribute, variantUri);
}

// ---- Construction and control

namespace {

// Installed before main runs in every program that holds the segmenter (the server installs it again
// at start-up, which also keeps the segmenter linked into it).
const bool segmenterInstalled = [] {
    HLSSegmenter::install();
    return true;
}();

} // namespace

// Registers how a segmenter is made and who writes the master playlist. The master playlist is a
// static method because it needs only the source, so it can be written without a segmenter object.
void HLSSegmenter::install() {
    SourceSegmenter::Maker maker;
    maker.make = [](std::shared_ptr<HTTPSourceSession> source, boost::asio::io_context& ioContext,
                    boost::asio::io_context::strand& strand) -> std::shared_ptr<SourceSegmenter> {
        return std::make_shared<HLSSegmenter>(std::move(source), ioContext, strand);
    };
    maker.masterPlaylist = &HLSSegmenter::getMasterPlaylist;
    SourceSegmenter::setMaker(maker);
}

void HLSSegmenter::clearSegmentFoldersAtStart() {
    const ServerConfig* config = getConfig();
    std::error_code error;
    const std::filesystem::path hlsRoot =
        std::filesystem::weakly_canonical(std::filesystem::path(config->webroot) / "hls", error);
    if (error || !std::filesystem::is_directory(hlsRoot, error)) {
        return;
    }
    // Folders are visited before their contents; they are handled deepest first below. Symbolic links
    // to folders are not followed, so nothing outside the "hls" folder is touched.
    std::vector<std::filesystem::path> folders;
    // The folders are collected before anything is deleted, so the recursive walk never runs over
    // a tree that changes under it. A listing error ends the walk, and the folders found up to
    // then are still handled.
    for (std::filesystem::recursive_directory_iterator it(hlsRoot, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code ignored;
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            folders.push_back(it->path());
        }
    }
    std::size_t removedFiles = 0;
    // Going backwards takes each folder after the ones inside it, so a parent emptied by the
    // removal of its subfolder is judged in its final state.
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
        // Only the mounts' folders hold segments; files beside them are someone else's.
        if (*folder == hlsRoot) {
            continue;
        }
        std::size_t removedHere = 0;
        std::error_code listError;
        for (std::filesystem::directory_iterator it(*folder, listError), end; !listError && it != end;
             it.increment(listError)) {
            std::error_code ignored;
            if (it->is_regular_file(ignored) && isSegmentFileName(it->path().filename().string()) &&
                std::filesystem::remove(it->path(), ignored)) {
                ++removedHere;
            }
        }
        removedFiles += removedHere;
        // A folder in which no segment was found is left alone even when it is empty, as nothing
        // shows that a segmenter made it.
        if (removedHere == 0) {
            continue;
        }
        // A mount that still segments keeps its folder (its owner and mode may be the operator's).
        const std::string mount = "/" + folder->lexically_relative(hlsRoot).generic_string();
        const auto mountConfig = config->findMountConfig(mount);
        if (config->hlsEnabled || (mountConfig && mountConfig->hlsEnabled)) {
            continue;
        }
        std::error_code ignored;
        // A folder is removed only when it is surely empty; if that cannot be read, it stays.
        if (std::filesystem::is_empty(*folder, ignored) && !ignored) {
            std::filesystem::remove(*folder, ignored);
        }
    }
    if (removedFiles > 0) {
        LOG(spdlog::level::info, "Removed {} HLS segment file(s) left by the previous run from {}", removedFiles,
            hlsRoot.string());
    }
}

// Needs a source that is not null. sourceIn is moved from by the first initializer that uses it,
// so the name and the reader are taken from the member source, which therefore has to be declared
// before them. The output folder is cleared here, before the first segment file exists.
HLSSegmenter::HLSSegmenter(std::shared_ptr<HTTPSourceSession> sourceIn, boost::asio::io_context& ioContextIn,
                           boost::asio::io_context::strand& strandIn)
    : ioContext(ioContextIn),
      strand(strandIn),
      source(std::move(sourceIn)),
      mountName(source->mountName),
      reader(source->getAudioBuffer()),
      workBuffer(static_cast<uint8_t*>(::operator new(workBufferSize, std::align_val_t{16})), &freeWorkBuffer),
      timer(ioContextIn),
      createdAt(std::chrono::system_clock::now()) {
    reader.setStartPosition(StartMode::Normal);
    current.startTime = nowMillisecondsAsNanoseconds();
    clearOutputDirectory();
}

// Each pending wait or write holds a shared pointer to the segmenter, so none is outstanding once
// this runs.
HLSSegmenter::~HLSSegmenter() {
    stopped.store(true);
    timer.cancel();
    if (file) {
        boost::system::error_code ignored;
        file->close(ignored);
    }
}

// Hands out a copy made under the lock. The holder can go on using the source even if stop or
// pause lets go of it in the meantime.
std::shared_ptr<HTTPSourceSession> HLSSegmenter::currentSource() const {
    std::shared_lock guard(lock);
    return source;
}

bool HLSSegmenter::fileOpen() const { return file && file->is_open(); }

std::string HLSSegmenter::getOutputDirectory() const { return getConfig()->webroot + hlsPathForMount(mountName); }

void HLSSegmenter::clearOutputDirectory() {
    // Only a directory that lies inside the web root's "hls" directory is touched, and only the files that
    // a segmenter names: an operator's own files beside them stay.
    const std::filesystem::path hlsRoot = std::filesystem::path(getConfig()->webroot) / "hls";
    const std::filesystem::path directory = getOutputDirectory();
    std::error_code error;
    // Resolving symbolic links and ".." first makes the comparison below one of real places: a
    // mount name that climbs out of the "hls" folder gives a path outside it, and the method
    // returns without deleting.
    const auto canonicalRoot = std::filesystem::weakly_canonical(hlsRoot, error);
    if (error) {
        return;
    }
    const auto canonicalDirectory = std::filesystem::weakly_canonical(directory, error);
    // The "hls" folder itself is refused too, since it holds the folders of all mounts.
    if (error || canonicalDirectory == canonicalRoot ||
        !isPathWithin(canonicalDirectory.string(), canonicalRoot.string())) {
        return;
    }
    for (std::filesystem::directory_iterator it(canonicalDirectory, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!isSegmentFileName(name)) {
            continue;
        }
        std::error_code ignored;
        std::filesystem::remove(it->path(), ignored);
    }
}

// Sets two things: syncType, by which the reader finds frames, and syncSupported, by which start
// decides whether to segment at all. MPEG-TS can set the first without the second, when
// hlsSegmentable does not accept it. Called with the exclusive lock held.
void HLSSegmenter::detectSyncType() {
    const auto headers = source->getRequestHeaders();
    const auto it = headers.find("content-type");
    const auto format = it != headers.end() ? formatOfContentType(it->second) : std::nullopt;
    if (it == headers.end()) {
        syncType.reset();
    } else if (format && hlsSegmentable(*format)) {
        syncType = ringSyncType(*format).value();
    } else if (format == StreamFormat::MPEGTS) {
        syncType = SyncType::MPEGTS;
    } else if (format == StreamFormat::Ogg) {
        syncType.reset();
        LOG(spdlog::level::warn, "{}: Ogg not supported for HLS.", mountName);
    } else {
        syncType.reset();
        LOG(spdlog::level::warn, "{}: Unsupported codec for HLS: {}", mountName, escapeLogText(it->second));
    }
    syncSupported = format && hlsSegmentable(*format);
}

// Settles the format and the sizes under the lock, then opens the first segment; the processing
// chain begins in that call's callback.
void HLSSegmenter::start() {
    std::unique_lock guard(lock);
    if (!source) {
        return;
    }
    detectSyncType();
    if (!syncSupported) {
        LOG(spdlog::level::warn, "{}: HLS not supported for this audio format. Stopping segmentation.", mountName);
        // stop takes the same lock, which cannot be taken twice by one thread, so it is released
        // first.
        guard.unlock();
        stop();
        return;
    }
    LOG(spdlog::level::info, "{}: Starting HLS segmentation.", mountName);
    const auto config = getConfig();
    const std::shared_ptr<MountConfig> mountConfig = source->findMountConfig();
    const uint32_t mountCount = mountConfig ? mountConfig->hlsMaxSegmentsInPlaylist : 0;
    // The mount's own count comes first, then the server's, then 5; zero means not set.
    segmentsInPlaylist = mountCount != 0                         ? mountCount
                         : config->hlsMaxSegmentsInPlaylist != 0 ? config->hlsMaxSegmentsInPlaylist
                                                                 : 5;
    const uint64_t mountSize = mountConfig ? mountConfig->hlsSegmentSize : 0;
    const int bitrate = source->bitrate.load();
    // Sizes of 1024 or less count as not set. The order is the mount's size, the server's size,
    // then one derived from the bitrate.
    if (mountSize > 1024) {
        segmentBytes = mountSize;
    } else if (config->hlsSegmentSize > 1024) {
        segmentBytes = config->hlsSegmentSize;
    } else if (bitrate > 0) {
        // The size grows with the bitrate so that the playing time stays the same: 128k gives 128
        // * 0.015625 = 2, times 98304 = 196608 bytes, which at 16000 bytes a second is about 12.3
        // s.
        segmentBytes = static_cast<uint64_t>(bitrate * 0.015625 * 98304);
    } else {
        segmentBytes = config->hlsSegmentSize;
    }
    // A size of zero would make processStreamingAudio ask for a new segment at every step, before
    // any audio was written.
    if (segmentBytes < 1024) {
        segmentBytes = 1024;
    }
    LOG(spdlog::level::info, "{}: HLS segment size is {} bytes for bitrate {}k", mountName, segmentBytes, bitrate);
    auto self = shared_from_this();
    // openNextSegment takes the lock itself, so it must be free here.
    guard.unlock();
    openNextSegment([self] {
        // Processing is let through only once the first segment has been set up, whether its file
        // could be opened or not.
        self->stopped.store(false);
        if (self->waitPending) {
            self->timer.cancel();
            self->waitPending = false;
        }
        self->scheduleProcessing();
    });
}

void HLSSegmenter::stop() {
    // The exchange lets only the first of several stops do the work, until a start clears the flag
    // again.
    if (stopped.exchange(true)) {
        return;
    }
    {
        std::unique_lock guard(lock);
        if (source) {
            LOG(spdlog::level::info, "{}: Stopping HLS segmentation.", mountName);
        }
        source.reset();
    }
    // The timer and the file belong to the strand; stop may be called from elsewhere.
    boost::asio::post(strand, [self = shared_from_this()] {
        // A wait cancelled here still runs its handler, which finds the segmenter stopped and goes
        // no further. A write cut off by the close ends with operation_aborted and does not call
        // its continuation.
        self->timer.cancel();
        if (self->file) {
            boost::system::error_code ignored;
            self->file->close(ignored);
        }
    });
}

// Letting go of the source is what ends the chain: the next step finds none and returns without a
// new wait. The open file and the counts of the current segment are kept, so resume goes on in the
// same segment.
void HLSSegmenter::pause() {
    std::unique_lock guard(lock);
    if (source) {
        LOG(spdlog::level::info, "{}: Pausing HLS segmentation.", mountName);
    }
    source.reset();
    if (waitPending) {
        timer.cancel();
    }
}

// The chain picks up the new source by itself: processStreamingAudio reads it at each step and
// rebuilds its reader when the ring is a different one.
void HLSSegmenter::resume(const std::shared_ptr<HTTPSourceSession>& sourceIn) {
    std::unique_lock guard(lock);
    source = sourceIn;
    if (!source) {
        return;
    }
    LOG(spdlog::level::info, "{}: Resuming HLS segmentation.", mountName);
    guard.unlock();
    // A write under way carries the chain on by itself; a second chain would put two writes in flight.
    if (writePending) {
        return;
    }
    scheduleProcessing();
}

int HLSSegmenter::getTargetDuration() const {
    const auto from = currentSource();
    if (!from) {
        // getMediaPlaylistAndRefresh relies on this 6 for its refresh of 3 seconds without a
        // source, so the two have to change together.
        return 6;
    }
    // A source without a bitrate never segments; its playlists still need a value.
    return hlsTargetDuration(segmentBytes, from->bitrate.load());
}

// An atomic copy of the list's size, so that callers need no lock. It counts the segments held,
// which can be more than a playlist lists.
std::size_t HLSSegmenter::getSegmentCount() const { return listedCount.load(std::memory_order_acquire); }

// ---- Processing chain (on the strand)

void HLSSegmenter::scheduleProcessing() {
    if (waitPending) {
        // A wait already pending becomes an immediate step: its handler runs whatever the outcome.
        if (timer.cancel() > 0) {
            return;
        }
    }
    // Reached also when a wait was pending but could no longer be cancelled: its handler is then
    // already queued, and a fresh wait is set.
    timer.expires_after(std::chrono::milliseconds(400));
    waitPending = true;
    // The error is ignored on purpose, because a cancelled wait serves as a step taken at once.
    // Whether there is anything to do is checked in processStreamingAudio.
    timer.async_wait(boost::asio::bind_executor(strand, [self = shared_from_this()](const boost::system::error_code&) {
        self->waitPending = false;
        self->processStreamingAudio();
    }));
}

// One step of the chain handles at most one frame, or cuts the segment. Each way out either sets
// up the next step or ends the chain on purpose.
void HLSSegmenter::processStreamingAudio() {
    const auto from = currentSource();
    // A missing file ends the chain unless the segment is marked as failed, in which case its
    // audio still has to be passed over. With a write under way, that write's handler carries on
    // instead.
    if (stopped || !from || (!fileOpen() && !segmentFailed) || writePending) {
        return;
    }
    if (!syncType) {
        std::unique_lock guard(lock);
        detectSyncType();
        if (!syncType) {
            return;
        }
    }
    const int sampleRate = from->sampleRate.load();
    const int bitrate = from->bitrate.load();
    // Without a rate or a bitrate, neither durations nor sizes can be worked out. The chain ends
    // here with no new wait; a later resume or start begins it again.
    if (sampleRate < 1) {
        LOG(spdlog::level::warn, "{}: Invalid samplerate in HLS segmentation, aborting.", mountName);
        return;
    }
    if (bitrate < 1) {
        LOG(spdlog::level::warn, "{}: Invalid bitrate in HLS segmentation, aborting.", mountName);
        return;
    }
    auto self = shared_from_this();
    // The cut is tested before a frame is taken, so frames stay whole and a segment may run over
    // by part of its last one. With a limit of 196608 and 418 bytes counted per frame, the cut
    // comes after 471 frames, at 196878 bytes.
    if (bytesInSegment >= segmentBytes || cutRequested.load()) {
        openNextSegment([self] { self->scheduleProcessing(); });
        return;
    }
    // A ring replaced by a larger one: the reader goes on at the new ring's live edge.
    if (const auto ring = from->getAudioBuffer(); ring != reader.getBuffer()) {
        reader = StreamAudioBufferReader(ring);
        reader.resyncToLiveEdge();
    }
    // A reader the writer has lapped would copy overwritten bytes: it moves on to the live edge.
    if (reader.isLapped()) {
        reader.resyncToLiveEdge();
    }
    // One unit for each full 64k of bitrate, and at least 1, scales the thresholds to the stream.
    // At 128k it is 2, so a step waits for 6000 bytes, about 0.4 s of audio; at 96k it is rounded
    // down to 1.
    const int64_t g = std::max<int64_t>(1, static_cast<int64_t>(bitrate / 64.0));
    if (reader.bytesAvailable() < g * 3000) {
        scheduleProcessing();
        return;
    }
    const FrameLocation frame = reader.findNextFrame(*syncType, bitrate);
    if (frame.frameLength == 0) {
        scheduleProcessing();
        return;
    }
    // Bytes before the frame are skipped.
    const int64_t capacity = reader.bufferCapacity();
    // The positions go round the ring, so the difference may be negative. With a capacity of 1000,
    // a read position of 990 and a frame at 10, it is -980, and the result is 20.
    const int64_t skip = ((frame.position - reader.getReadPosition()) % capacity + capacity) % capacity;
    reader.advance(skip);
    // The frame's own rate: a declared one may be wrong, and HE-AAC's samples count at the core rate.
    const int64_t frameRate = frame.sampleRate > 0 ? frame.sampleRate : sampleRate;
    // The clock advances before the write and for lost segments too, so a failed write does not
    // shift later timestamps against the audio.
    clock.add(frame.samplesPerFrame, frameRate);
    current.duration += static_cast<double>(frame.samplesPerFrame) / static_cast<double>(frameRate);
    // Goes straight on while enough data is buffered and waits otherwise. The limit is a quarter
    // of the one that starts a step, but a step that finds less than its own limit still waits.
    auto next = [self, g] {
        if (self->reader.bytesAvailable() < g * 750) {
            self->scheduleProcessing();
        } else {
            self->processStreamingAudio();
        }
    };
    if (segmentFailed) {
        // The lost segment's audio is passed over at the pace it arrives, so the cut after it comes when
        // it would have come.
        reader.advance(frame.frameLength);
        bytesInSegment += static_cast<uint64_t>(frame.frameLength);
        // Posted rather than called: next runs processStreamingAudio directly, and a long lost
        // stretch would otherwise nest one call in another for each frame.
        boost::asio::post(strand, std::move(next));
        return;
    }
    writeAudio(frame.frameLength, std::move(next));
}

void HLSSegmenter::writeAudio(int64_t bytes, std::function<void()> onWritten) {
    if (bytes <= 0 || !fileOpen()) {
        return;
    }
    // The frame is copied out of the ring in at most two pieces (it may wrap around the ring's end) and
    // written in one piece.
    const auto copied = reader.read(workBuffer.get(), std::min<int64_t>(bytes, workBufferSize));
    if (copied.length <= 0) {
        scheduleProcessing();
        return;
    }
    // There is one work buffer, and it must stay unchanged until the write ends. This flag keeps
    // processStreamingAudio and resume from starting a second write; the handler's shared pointer
    // keeps the buffer alive.
    writePending = true;
    workBufferLength = static_cast<uint64_t>(copied.length);
    boost::asio::async_write(
        *file, boost::asio::buffer(workBuffer.get(), static_cast<std::size_t>(copied.length)),
        boost::asio::bind_executor(strand, [self = shared_from_this(), onWritten = std::move(onWritten)](
                                               const boost::system::error_code& error, std::size_t written) {
            self->writePending = false;
            // The file was closed under the write, as stop does. That is no disk error, so nothing
            // is logged and the chain ends.
            if (error == boost::asio::error::operation_aborted) {
                return;
            }
            if (error) {
                // The frame counts toward the segment's size all the same, so cutting keeps its pace.
                self->bytesInSegment += self->workBufferLength;
                // onWritten runs after a failure as well; the next step then sees segmentFailed
                // and passes the audio over until the next cut.
                self->dropCurrentSegment(error.message());
            } else {
                self->bytesInSegment += written;
            }
            onWritten();
        }));
}

// Finishes the current segment and starts the next one. A failure on the way only marks the new
// segment as lost, and onOpened is still called, so the chain lives on through disk errors. It is
// called without the lock, because the steps that follow may take it.
void HLSSegmenter::openNextSegment(std::function<void()> onOpened) {
    std::unique_lock guard(lock);
    if (fileOpen()) {
        boost::system::error_code ignored;
        file->close(ignored);
    }
    // A segment that holds no audio yet (a title change right after a cut) is written again in place with
    // the new tags: listed, it would be a file of tags alone that players cannot parse. A lost segment is
    // not listed, and its number goes to the next one, so the listed sequence has no gaps.
    const bool rewriteInPlace = !current.path.empty() && (segmentFailed || current.duration <= 0);
    if (!current.path.empty() && segmentFailed) {
        ++lostSegments;
    } else if (!current.path.empty() && !rewriteInPlace) {
        std::error_code renameError;
        // Renaming publishes the finished file in one step, and it enters the list only if that
        // worked.
        std::filesystem::rename(temporaryPath, current.path, renameError);
        if (renameError) {
            dropCurrentSegment(renameError.message());
            ++lostSegments;
        } else {
            if (writeErrorLogged) {
                LOG(spdlog::level::info, "{}: HLS segment files are written again; {} segment(s) were lost.",
                    mountName, lostSegments);
                writeErrorLogged = false;
            }
            // The first segment listed after a loss carries the mark for the whole stretch,
            // however many segments were lost.
            current.discontinuity = lostSegments > 0;
            lostSegments = 0;
            segments.push_back(current);
            removeOldSegments();
            // The version is part of the playlist cache's key, so this is what retires the stored
            // text. List, version and removal counts change under one exclusive lock, so a
            // playlist never sees half of it.
            ++segmentsVersion;
            listedCount.store(segments.size(), std::memory_order_release);
        }
    }
    // segmentFailed is read again here because a failed rename above sets it after rewriteInPlace
    // was worked out. If segment 7 is lost, the next one is therefore also number 7, and the list
    // goes from 6 to 7 without a gap.
    if (!rewriteInPlace && !segmentFailed) {
        ++segmentCounter;
    }
    bytesInSegment = 0;
    segmentFailed = false;
    // Whatever asked for a cut is served by the segment opened here, so a request made before this
    // point must not cause a second one.
    cutRequested.exchange(false);

    const std::string directory = getOutputDirectory();
    std::error_code directoryError;
    std::filesystem::create_directories(directory, directoryError);
    const std::string extension = source ? extensionFor(source->getRequestHeaders(), mountName) : "mp3";
    const auto createdSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(createdAt.time_since_epoch()).count();
    // The creation time keeps the names of segmenters made in different seconds apart, as in
    // "segment_1000_12.mp3", where 12 is the number. isSegmentFileName has to accept this form, or
    // old files would never be deleted.
    const std::string name = fmt::format("{}_{}_{}.{}", "segment", createdSeconds, segmentCounter, extension);
    const std::string path = fmt::format("{}/{}", directory, name);

    current = HLSSegment{};
    current.path = path;
    current.fileName = name;
    current.sequence = segmentCounter;
    current.startTime = nowMillisecondsAsNanoseconds();
    temporaryPath = path + std::string(temporarySuffix);

    // The folder that cannot be made is the cause to tell, not the file that then cannot be opened in it.
    if (directoryError) {
        dropCurrentSegment(fmt::format("cannot create the folder {}: {}", directory, directoryError.message()));
        guard.unlock();
        onOpened();
        return;
    }
    // O_TRUNC matters for a segment written again in place, which has the same temporary name: its
    // earlier tags are thrown away.
    const int fd = ::open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
    if (fd < 0) {
        dropCurrentSegment(fmt::format("cannot create {}: {}", temporaryPath, std::strerror(errno)));
        guard.unlock();
        onOpened();
        return;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto descriptor = std::make_unique<boost::asio::posix::stream_descriptor>(ioContext);
    boost::system::error_code error;
    descriptor->assign(fd, error);
    // A descriptor that was not taken over still belongs to this method, which has to close it
    // itself.
    if (error) {
        ::close(fd);
        dropCurrentSegment(error.message());
        guard.unlock();
        onOpened();
        return;
    }
    file = std::move(descriptor);

    // Transport stream segments carry their own timestamps, so they begin without tags and audio
    // can follow at once.
    if (extension == "ts") {
        guard.unlock();
        onOpened();
        return;
    }
    // The lock is still held during this call and released on return. The continuation runs later
    // from the write's handler, so it does not meet the lock.
    writeID3Tag(std::move(onOpened));
}

// Marks the segment as lost and removes its file; counting the loss is left to openNextSegment.
// Only the first error of a series is logged, and the flag is cleared once a segment is listed
// again.
void HLSSegmenter::dropCurrentSegment(const std::string& error) {
    if (!writeErrorLogged) {
        LOG(spdlog::level::err,
            "{}: Error writing HLS file: {}. Segments are left out of the playlist until a write succeeds.",
            mountName, error);
        writeErrorLogged = true;
    }
    segmentFailed = true;
    if (fileOpen()) {
        boost::system::error_code ignored;
        file->close(ignored);
    }
    // The partial file goes at once: on a full disk its space is what the next segment needs.
    std::error_code ignored;
    std::filesystem::remove(temporaryPath, ignored);
}

// Writes the tags at the head of a new segment. The clock then holds the time of all audio taken
// so far, which is the start time of this segment.
void HLSSegmenter::writeID3Tag(std::function<void()> onWritten) {
    // Called with the exclusive lock held.
    const uint64_t ticks = clock.ticks;
    std::shared_ptr<SourceMetadataMap> metadata;
    std::string song;
    if (source) {
        SourceMetadata current = source->getCurrentMetadata();
        metadata = std::move(current.metadata);
        song = std::move(current.song);
    }
    static const std::map<std::string, std::string> noMetadata;
    // The vector is shared with the handler because it must outlive the asynchronous write. The
    // cast gives both branches the same type, so the map is passed by reference and not copied.
    auto tags = std::make_shared<std::vector<uint8_t>>(
        buildID3Tags(ticks, metadata ? static_cast<const std::map<std::string, std::string>&>(*metadata) : noMetadata,
                     song));
    writePending = true;
    boost::asio::async_write(
        *file, boost::asio::buffer(*tags),
        boost::asio::bind_executor(strand, [self = shared_from_this(), tags, onWritten = std::move(onWritten)](
                                               const boost::system::error_code& error, std::size_t written) {
            self->writePending = false;
            if (error == boost::asio::error::operation_aborted) {
                return;
            }
            if (error) {
                self->bytesInSegment += tags->size();
                self->dropCurrentSegment(error.message());
            } else {
                self->bytesInSegment += written;
            }
            onWritten();
        }));
}

// Marks the oldest segments beyond the number to keep and deletes their files. An entry whose file
// cannot be deleted stays marked and is tried again by a later pass that has new segments to mark.
void HLSSegmenter::removeOldSegments() {
    if (segments.empty()) {
        return;
    }
    std::size_t marked = 0;
    for (const auto& segment : segments) {
        marked += segment.markedForRemoval ? 1 : 0;
    }
    // Five segments more than a playlist lists are kept, so a player with a slightly older
    // playlist can still fetch its files. With 5 listed, 10 are kept: at 11 unmarked segments k is
    // 1 and the oldest goes.
    const auto keep = static_cast<int64_t>(segmentsInPlaylist) + 5;
    int64_t k = static_cast<int64_t>(segments.size()) - static_cast<int64_t>(marked) - keep;
    if (k < 1) {
        return;
    }
    for (auto& segment : segments) {
        if (k == 0) {
            break;
        }
        if (!segment.markedForRemoval) {
            segment.markedForRemoval = true;
            --k;
        }
    }
    std::vector<HLSSegment> kept;
    kept.reserve(segments.size());
    for (auto& segment : segments) {
        if (segment.markedForRemoval) {
            // Only a file this segmenter named, in its own directory, is deleted.
            const std::filesystem::path path(segment.path);
            std::error_code error;
            // remove also returns false, but without an error, when the file is already gone; the
            // entry is then dropped as well instead of staying forever.
            if (isSegmentFileName(segment.fileName) && path.parent_path() == getOutputDirectory() &&
                (std::filesystem::remove(path, error) || !error)) {
                // The mark moves from the list to this sum, which appendMediaPlaylist adds back,
                // so deleting the segment leaves the discontinuity sequence as it was.
                removedDiscontinuities += segment.discontinuity ? 1 : 0;
                continue;
            }
        }
        kept.push_back(std::move(segment));
    }
    segments = std::move(kept);
}

// ---- Playlists

void HLSSegmenter::getMediaPlaylist(std::string& out, const std::string& host, uint16_t port, bool tls,
                                    bool discontinuity, uint64_t discontinuityCount) const {
    int refreshSeconds = 0;
    getMediaPlaylistAndRefresh(out, refreshSeconds, host, port, tls, discontinuity, discontinuityCount);
}

// Takes the lock shared, so that several workers can read at once, and renders only when the last
// stored text does not fit the request. Without a source, out is left as it was.
void HLSSegmenter::getMediaPlaylistAndRefresh(std::string& out, int& refreshSeconds, const std::string& host,
                                              uint16_t port, bool tls, bool discontinuity,
                                              uint64_t discontinuityCount) const {
    std::shared_lock guard(lock);
    if (!source) {
        // What getTargetDuration gives without a source.
        refreshSeconds = 3;
        return;
    }
    const bool relativePaths = getConfig()->hlsRelativePaths;
    // The key has to hold everything the text depends on, and a new input to the playlist must be
    // added to it. removedDiscontinuities needs no place of its own, because it changes only
    // together with segmentsVersion.
    PlaylistKey key;
    key.segmentsVersion = segmentsVersion;
    key.targetDuration = hlsTargetDuration(segmentBytes, source->bitrate.load());
    // Players are told to come back after half the target duration: 12 seconds gives 6.
    refreshSeconds = key.targetDuration / 2;
    key.segmentsInPlaylist = segmentsInPlaylist;
    key.discontinuity = discontinuity;
    key.discontinuityCount = discontinuityCount;
    key.relativePaths = relativePaths;
    // Host, port and scheme appear only in absolute addresses. Left out otherwise, they let one
    // stored text serve requests made under different names.
    if (!relativePaths) {
        key.tls = tls;
        key.port = port;
        key.host = host;
    }
    key.song = source->getSong();
    {
        // Held only for the lookup and not while rendering. Two workers may then render the same
        // text, and the later one is stored, which does no harm as each answers with its own.
        std::lock_guard renderedGuard(renderedMutex);
        if (rendered.valid && rendered.key == key) {
            out += rendered.text;
            return;
        }
    }
    MediaPlaylistParams params;
    params.targetDuration = key.targetDuration;
    params.segmentsInPlaylist = key.segmentsInPlaylist;
    params.discontinuity = discontinuity;
    params.discontinuityCount = discontinuityCount;
    params.removedDiscontinuities = removedDiscontinuities;
    params.song = key.song;
    if (relativePaths) {
        // Relative to the playlist's own address: from "/live/hls.m3u8" the prefix "../hls/live/"
        // leads to "/hls/live/".
        params.uriPrefix = "../hls" + mountName + "/";
    } else {
        params.uriPrefix = makeAbsoluteUrl(tls, port, host, "") + "/hls" + mountName + "/";
    }
    std::string text;
    appendMediaPlaylist(text, segments, params);
    out += text;
    std::lock_guard renderedGuard(renderedMutex);
    rendered.valid = true;
    rendered.key = std::move(key);
    rendered.text = std::move(text);
}

// The address it gives carries the listener's id as "lsid", by which the media-playlist requests
// that follow are matched to the same listener record.
void HLSSegmenter::getMasterPlaylist(const std::shared_ptr<HTTPSourceSession>& source, std::string& out,
                                     const std::string& host, uint16_t port, bool tls, const std::string& listenerId,
                                     const std::string& extraQuery) {
    if (!source) {
        return;
    }
    const auto format = formatOfSyncType(source->getSyncType());
    const auto known = format ? hlsCodecs(*format) : std::nullopt;
    if (!known) {
        LOG(spdlog::level::warn, "{}: Unhandled sync type for HLS.", source->mountName);
    }
    // A format the segmenter does not cut is announced as AAC.
    const std::string codecs(known.value_or(hlsCodecs(StreamFormat::ADTS).value()));
    std::string uri = getConfig()->hlsRelativePaths
                          ? "hls.m3u8?lsid=" + listenerId
                          : makeAbsoluteUrl(tls, port, host, "") + source->mountName + "/hls.m3u8?lsid=" + listenerId;
    // Appended as it stands, so it has to arrive already encoded and without a leading "&".
    if (!extraQuery.empty()) {
        uri += "&" + extraQuery;
    }
    appendMasterPlaylist(out, source->bitrate.load(), codecs, uri);
}
