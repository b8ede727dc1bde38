// The looped-file source: the file checked and opened, its bytes paced into the ring on an absolute
// schedule, and rewound at its end.

#include "stream/AudioFileSourceSession2.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/lexical_cast.hpp>

#include "AsyncFile.h"
#include "HttpHelpers.h"
#include "MountConfig.h"
#include "ServerConfig.h"
#include "TextChars.h"
#include "http/HTTPStreamingServer.h"
#include "logger.h"
#include "stream/MountSources.h"
#include "stream/StreamFormat.h"

namespace {

// A looped file has no client request, so this line stands in for one when the constructor builds
// the session's request with internalRequest.
constexpr const char* LOOPED_FILE_REQUEST_LINE = "INTERNAL/1.0 LOOPEDAUDIOFILE";
constexpr const char* AAC_CONVERSION_HELP = "https://trac.ffmpeg.org/wiki/Encode/AAC";

// A schedule that has fallen this far behind (a stalled worker) starts again from now: the missed audio
// is skipped rather than written in one burst that would overrun the ring's readers.
constexpr std::chrono::seconds MAX_SCHEDULE_LAG{2};

// The stream type of a file when its mount names none: players and the Ogg header handling need it.
std::string contentTypeOfExtension(const std::string& mount) {
    // The format is judged from the mount's name, not from the file's bytes. An unknown format
    // gives an empty string, and headersOf then leaves the content type out.
    const auto format = formatOfFileName(mount);
    return format ? std::string(contentTypeOf(*format)) : std::string();
}

// Builds the headers an encoder would have sent, from the mount's settings. The configured content
// type wins over the one derived from the name, and the constructor later reads the stream format
// back out of this map.
std::map<std::string, std::string> headersOf(const MountConfig& config, const std::string& mount) {
    std::map<std::string, std::string> headers;
    const std::string contentType = config.contentType.empty() ? contentTypeOfExtension(mount) : config.contentType;
    if (!contentType.empty()) {
        headers["content-type"] = contentType;
    }
    std::string audioInfo;
    // Each value that is set goes both into its own header and into the combined one. With 2
    // channels, no sample rate and bitrate 128, ice-audio-info becomes
    // "ice-channels=2;ice-bitrate=128".
    const auto add = [&](const char* name, const std::string& value) {
        if (value.empty()) {
            return;
        }
        headers[name] = value;
        if (!audioInfo.empty()) {
            audioInfo += ';';
        }
        audioInfo += std::string(name) + "=" + value;
    };
    add("ice-channels", config.channels);
    add("ice-samplerate", config.samplerate);
    add("ice-bitrate", config.bitrate);
    if (!audioInfo.empty()) {
        headers["ice-audio-info"] = audioInfo;
    }
    return headers;
}

} // namespace

// One kbit/s is 125 bytes a second, so 128 gives 16000, and 2560 gives exactly the cap of 320000.
// The negative test comes before the cast to unsigned, and the product is formed in 64 bits so
// that a large setting cannot overflow before it is compared.
uint64_t AudioFileSourceSession2::bytesPerSecond(int32_t kbps) {
    if (kbps < 0 || static_cast<uint64_t>(kbps) * 125 > maxBytesPerSecond) {
        return maxBytesPerSecond;
    }
    return static_cast<uint64_t>(kbps) * 125;
}

// The checks run from the settings to the file, and the callbacks are moved into the session only
// after all of them have passed. A false return therefore leaves nothing registered, and the
// caller can go on to another kind of source.
bool AudioFileSourceSession2::startForMount(const std::string& mount, HTTPStreamingServer* server,
                                            std::function<void()> onStarted, std::function<void()> onFailed) {
    const ServerConfig* config = getConfig();
    const std::shared_ptr<MountConfig> mountConfig = config->findMountConfig(mount);
    if (!mountConfig) {
        return false;
    }
    // Only a mount of type "file" loops a file: a live or relay mount never plays a file of the same name.
    if (mountConfig->name == "/*" || mountConfig->type != MountType::File) {
        return false;
    }

    // A slash is added only when neither side brings one. A web root ending in a slash joined to
    // "/a.mp3" gives a double slash, which the canonical path below reduces to one.
    std::string joined = config->webroot;
    if (!joined.ends_with('/') && !mount.starts_with('/')) {
        joined += '/';
    }
    joined += mount;

    std::error_code error;
    // The overload with an error code reports a missing file or a broken link without throwing. It
    // also resolves ".." and links, which the containment test below depends on.
    const std::filesystem::path canonical = std::filesystem::canonical(joined, error);
    // Every listener request of the mount comes here again: each refusal is logged once per mount and load.
    if (error) {
        if (firstNoticeFor(mountConfig, "looped file unusable")) {
            LOG(spdlog::level::err, "{}: Looped audio file {} cannot be used: {}", mount, joined, error.message());
        }
        return false;
    }
    // Both sides resolved, so a link anywhere (in the web root's own path or below it) is judged by where
    // it leads.
    const std::filesystem::path root = std::filesystem::canonical(config->webroot, error);
    if (error || !isPathWithin(canonical.string(), root.string())) {
        if (firstNoticeFor(mountConfig, "looped file outside the web root")) {
            LOG(spdlog::level::err, "{}: Looped audio file {} lies outside the web root; not played.", mount,
                canonical.string());
        }
        return false;
    }

    // The mount's name must map to a known format, even when the settings name a content type.
    // MPEG-4 names get their own message, because the audio in them may be AAC that needs only
    // another container.
    if (!formatOfFileName(mount)) {
        if ((endsWith(mount, ".mp4") || endsWith(mount, ".m4a")) && firstNoticeFor(mountConfig, "looped file format")) {
            LOG(spdlog::level::err,
                "The looping AAC audio file ({}) appears to be in the wrong format. To work properly, it must be "
                "AAC in an ADTS container (.aac), not in an MPEG4 container. To see how to easily convert the "
                "file to the correct format, visit: {}",
                mount, AAC_CONVERSION_HELP);
        }
        return false;
    }

    boost::system::error_code statusError;
    const auto status = boost::filesystem::status(canonical.string(), statusError);
    if (statusError || !boost::filesystem::exists(status)) {
        return false;
    }

    auto session = std::make_shared<AudioFileSourceSession2>(
        server->ioContext, server, mount, canonical.string(), LOOPED_FILE_REQUEST_LINE,
        headersOf(*mountConfig, mount), std::move(onStarted), std::move(onFailed));
    // Registered before it is started: start() may run open() at once when the caller is already
    // on the strand, and onStarted should then find the source in place.
    MountSources(*server).setSource(mount, session);
    session->start();
    return true;
}

// The base session gets an unconnected socket, a made-up request and the loopback address, so the
// rest of the server can treat it like any other source. The file is not touched here; open() does
// that on the strand.
AudioFileSourceSession2::AudioFileSourceSession2(boost::asio::io_context& ioContextIn, HTTPStreamingServer* serverIn,
                                                 const std::string& mount, const std::string& filePathIn,
                                                 const std::string& requestLineIn,
                                                 HeaderFields&& requestHeadersIn,
                                                 std::function<void()> onStartedIn, std::function<void()> onFailedIn)
    : HTTPSourceSession(tls_socket_t(ioContextIn, nullptr, false), serverIn,
                        internalRequest(requestLineIn, mount, std::move(requestHeadersIn)),
                        std::string("127.0.0.1")),
      onStarted(std::move(onStartedIn)),
      onFailed(std::move(onFailedIn)),
      ioContext(ioContextIn),
      filePath(filePathIn) {
    std::string configured;
    // Kept for the life of the session, so that findMountConfig can still answer after a reload
    // has dropped the mount.
    startSettings = getConfig()->findMountConfig(mount);
    if (startSettings) {
        configured = startSettings->bitrate;
    }
    // The whole setting must be a number in the 32-bit range: "128" converts, "128k" does not. A
    // failed conversion is logged and leaves bitrate at the value it already had, and construction
    // goes on.
    try {
        bitrate = boost::lexical_cast<int32_t>(configured);
    } catch (const boost::bad_lexical_cast& e) {
        LOG(spdlog::level::err, "{}: Invalid mount audio parameter: {}", mountName, e.what());
    }

    // The stream kind decides how the ring is read: Ogg listeners need the header pages first, FLAC
    // needs the larger ring.
    const auto type = requestHeaders.find("content-type");
    const std::string contentType = type != requestHeaders.end() ? type->second : std::string();
    const auto format = formatOfContentType(contentType);
    // The header is rewritten to the standard Ogg type, so that later readers of requestHeaders
    // see one spelling whatever the mount was configured with.
    if (format == StreamFormat::Ogg) {
        requestHeaders["content-type"] = std::string(contentTypeOf(StreamFormat::Ogg));
        oggHeadersPending = true;
    }
    if (const auto sync = format ? ringSyncType(*format) : std::nullopt) {
        syncType = *sync;
    }
    // The ring is swapped here, before the session is registered, so no listener can hold the old
    // one. open() also derives its tick rate from the capacity of the ring in place by then.
    if (format == StreamFormat::FLAC) {
        replaceAudioBuffer(std::make_shared<StreamAudioBuffer>(flacRingSize));
    }
}

AudioFileSourceSession2::~AudioFileSourceSession2() = default;

std::shared_ptr<MountConfig> AudioFileSourceSession2::findMountConfig() {
    const ServerConfig* config = getConfig();
    if (const auto it = config->mounts.find(mountName); it != config->mounts.end()) {
        return it->second;
    }
    if (startSettings) {
        return startSettings;
    }
    return config->findMountConfig(mountName);
}

void AudioFileSourceSession2::start() {
    // Holding a shared pointer keeps the session alive until the handler has run. It requires the
    // session to be owned by a shared_ptr, as startForMount makes it.
    auto me = std::static_pointer_cast<AudioFileSourceSession2>(shared_from_this());
    boost::asio::dispatch(*strand, [me] {
        try {
            me->open();
        } catch (const std::exception& e) {
            LOG(spdlog::level::err, "{}: Looped audio file source failed: {}", me->mountName, e.what());
            me->close();
        }
    });
}

void AudioFileSourceSession2::open() {
    // The session may have been closed between start() and this handler's turn on the strand.
    if (closed) {
        return;
    }
    auto descriptor = openAsyncFile(filePath, 0, ioContext);
    if (descriptor) {
        file = std::make_shared<tavl::async_stream_file>();
        file->descriptor = std::move(descriptor);
    }
    boost::system::error_code sizeError;
    (void)boost::filesystem::file_size(filePath, sizeError);
    if (sizeError) {
        LOG(spdlog::level::err, "{}: Failed to access looped audio file {} - {}", mountName, filePath,
            sizeError.message());
    }
    if (sizeError || !file) {
        // onFailed has to run before close(), which clears both callbacks.
        if (onFailed) {
            onFailed();
        }
        close();
        return;
    }

    LOG(spdlog::level::info, "{}: Looped audio file source started.", mountName);
    // Set before onStarted runs, so that the callback already sees an active source.
    state.exchange(SourceState::Active);
    if (onStarted) {
        // Moved to a local first: the callback runs at most once, and a close() from inside it
        // cannot destroy the function while it is executing.
        auto started = std::move(onStarted);
        onStarted = nullptr;
        started();
    }

    // One tick a second, or more when a second's bytes would fill too much of the ring at once.
    const uint64_t quota = bytesPerSecond(bitrate);
    // The lower bound of 4 keeps capacity / 4 from being zero in the divisions below.
    const auto capacity = static_cast<uint64_t>(std::max<int64_t>(getAudioBuffer()->capacity(), 4));
    // Rounded up so that one tick's bytes fill at most about a quarter of the ring. At 16000 bytes
    // a second and a ring of 32768, a quarter is 8192, so there are 2 ticks of 500 ms each.
    ticksPerSecond = std::max<uint64_t>(1, (quota + capacity / 4 - 1) / (capacity / 4));
    tickPeriod = std::chrono::nanoseconds(std::chrono::seconds(1)) / ticksPerSecond;
    // Taken after onStarted has returned, so time spent in the callback does not count as lag.
    scheduleStart = std::chrono::steady_clock::now();
    tickCount = 0;
    armTick();
}

void AudioFileSourceSession2::armTick() {
    if (closed) {
        return;
    }
    // The deadline is computed from scheduleStart, not from the current time, so a late tick does
    // not delay those after it. Deadlines already past fire at once, which catches up a short
    // delay.
    const auto next = scheduleStart + tickPeriod * static_cast<int64_t>(tickCount + 1);
    timeoutTimer.expires_at(next);
    auto me = std::static_pointer_cast<AudioFileSourceSession2>(shared_from_this());
    timeoutTimer.async_wait(
        boost::asio::bind_executor(*strand, [me](const boost::system::error_code& error) { me->onTick(error); }));
}

void AudioFileSourceSession2::onTick(const boost::system::error_code& error) {
    // A cancelled wait arrives here with an error and must not arm another tick.
    if (error || closed) {
        return;
    }
    try {
        // The bytes due by the end of this tick, less those due by its start.
        const uint64_t quota = bytesPerSecond(bitrate);
        const uint64_t k = tickCount % ticksPerSecond;
        // Taking the difference of two rounded totals loses no bytes. With 16000 bytes over 3
        // ticks the shares are 5333, 5333 and 5334.
        const uint64_t due = quota * (k + 1) / ticksPerSecond - quota * k / ticksPerSecond;
        ++tickCount;
        owedBytes += due;
        // A read chain under way picks up the added bytes itself. Starting a second one would have
        // two reads sharing file->buffer.
        if (!reading) {
            readOwed();
        }
        const auto now = std::chrono::steady_clock::now();
        // tickCount has already been advanced, so this compares the present with the tick's own
        // deadline. A tick due at 10 s that runs at 12.5 s is 2.5 s late, and counting starts
        // again from now.
        if (now - (scheduleStart + tickPeriod * static_cast<int64_t>(tickCount)) > MAX_SCHEDULE_LAG) {
            scheduleStart = now;
            tickCount = 0;
        }
        armTick();
    } catch (const std::exception& e) {
        LOG(spdlog::level::err, "{}: Looped audio file source failed: {}", mountName, e.what());
        close();
    }
}

void AudioFileSourceSession2::readAudio(uint64_t maxBytes) {
    const uint64_t quota = bytesPerSecond(bitrate);
    // maxBytes can only lower the amount: at 16000 bytes a second, 4000 adds 4000, while 50000
    // adds 16000.
    owedBytes += maxBytes != 0 ? std::min(quota, maxBytes) : quota;
    if (!reading) {
        readOwed();
    }
}

void AudioFileSourceSession2::rewind() {
    // The counter and the descriptor's position go back together, since readOwed takes a zero
    // count to mean that the file is at its start.
    file->bytesTransferred = 0;
    (void)::lseek(file->descriptor->native_handle(), 0, SEEK_SET);
}

void AudioFileSourceSession2::readOwed() {
    // The chain of reads ends here once nothing is owed. Clearing reading lets the next tick start
    // a new one.
    if (closed || owedBytes == 0 || !file) {
        reading = false;
        return;
    }
    reading = true;
    // At most readSize bytes are asked for at a time, and the handler calls readOwed again until
    // the debt is paid.
    const std::size_t chunk = static_cast<std::size_t>(std::min<uint64_t>(owedBytes, readSize));
    const bool fromBeginning = file->bytesTransferred == 0;
    auto me = std::static_pointer_cast<AudioFileSourceSession2>(shared_from_this());
    asyncReadFileChunk(
        file, *strand, file->buffer, chunk,
        [me](const boost::system::error_code& error, std::size_t bytes) {
            if (me->closed) {
                me->reading = false;
                return;
            }
            // The debt is lowered by what was really read. The min stops the unsigned count from
            // wrapping below zero.
            me->owedBytes -= std::min<uint64_t>(me->owedBytes, bytes);
            me->processAudio(reinterpret_cast<const uint8_t*>(me->file->buffer.data()), bytes);
            // On an error the chain is not continued here; going on or stopping is left to the
            // second handler, which rewinds first.
            if (!error) {
                me->readOwed();
            }
        },
        [me, fromBeginning](const boost::system::error_code& error, std::size_t bytes) {
            if (me->closed) {
                me->reading = false;
                return;
            }
            me->rewind();
            // A failed read, or an empty file, ends this tick; the next tick starts again from the top.
            if (error != boost::asio::error::eof || (fromBeginning && bytes == 0)) {
                // The debt is dropped because an empty file can never pay it: without this, end of
                // file, rewind and read would repeat without pause.
                me->owedBytes = 0;
                me->reading = false;
                return;
            }
            // A normal end of file goes straight on from the top with the bytes still owed, so the
            // loop leaves no gap in the pacing.
            me->readOwed();
        });
}

bool AudioFileSourceSession2::close() {
    state.exchange(SourceState::Stopped);
    const bool closedNow = HTTPSourceSession::close();
    if (closedNow) {
        // Releases whatever the callbacks captured as soon as the source closes, even while a
        // pending handler still holds the session.
        onStarted = nullptr;
        onFailed = nullptr;
    }
    return closedNow;
}
