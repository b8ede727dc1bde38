// A listener's advert playback: the mid-roll queue with its join of a running break, the place in the
// advert being sent, the mid-roll writer with the end of each advert at its scheduled time, and the writer
// of pre-roll and post-roll files; both keep the ICY block spacing.

#include "listener/AdvertPlayback.h"

#include "AsyncFile.h"
#include "ads/MidrollAd.h"
#include "http/HTTPStreamingServer.h"
#include "listener/FrameEndAction.h"
#include "listener/HTTPListenerSession.h"
#include "listener/ListenerSendState.h"
#include "logger.h"
#include "stream/FrameParsers.h"
#include "stream/HTTPSourceSession.h"

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace {

// Starting value of the maxBytes budget that readFileChunk and its write handler hand on, less the
// bytes written each time; a file that uses it up ends there, as at its end of file.
constexpr uint64_t advertByteLimit = 999999999;
constexpr int64_t fileChunkSize = 1460;

// The first MPEG audio or ADTS frame start at or after from that another plausible frame follows; 0 when
// there is none or the format has no such frames.
int64_t findFrameStart(const std::string& audio, int64_t from, SyncType type) {
    if (type != SyncType::MPEGAudio && type != SyncType::ADTS) {
        return 0;
    }
    const auto* data = reinterpret_cast<const uint8_t*>(audio.data());
    const auto size = static_cast<int64_t>(audio.size());
    // Length of the frame whose header is at this place, or 0 when too few bytes are left to read
    // a header, so the scan cannot read past the end of the audio.
    auto lengthAt = [&](int64_t at) -> int64_t {
        if (type == SyncType::MPEGAudio) {
            return at + 4 <= size ? mpegFrameLength(data + at) : 0;
        }
        return at + 6 <= size ? adtsFrameLength(data + at) : 0;
    };
    for (int64_t at = std::max<int64_t>(from, 0); at < size; ++at) {
        const int64_t length = lengthAt(at);
        // One plausible header can be chance inside audio data, so a second must follow where the
        // first frame ends. A frame that ends exactly with the audio needs no successor; one cut
        // short by the end is refused.
        if (length > 0 && (at + length == size || lengthAt(at + length) > 0)) {
            return at;
        }
    }
    return 0;
}

} // namespace

// Both asks and records: an advert not seen before is remembered as a side effect. The entries are
// weak, so this list keeps no advert alive, and expired ones are dropped first on each call.
bool AdvertPlayback::alreadyQueued(const std::shared_ptr<MidrollAd>& ad) {
    adsQueued.erase(std::remove_if(adsQueued.begin(), adsQueued.end(),
                                   [](const std::weak_ptr<MidrollAd>& seen) { return seen.expired(); }),
                    adsQueued.end());
    for (const auto& seen : adsQueued) {
        if (seen.lock() == ad) {
            return true;
        }
    }
    adsQueued.push_back(ad);
    return false;
}

bool AdvertPlayback::queue(std::shared_ptr<MidrollAd> ad) {
    // The null test must come first, since alreadyQueued would otherwise record the empty pointer.
    if (!ad || alreadyQueued(ad)) {
        return false;
    }
    adQueue.push(std::move(ad));
    return true;
}

void AdvertPlayback::joinBreak(std::vector<std::shared_ptr<MidrollAd>> ads, uint64_t elapsedMs, SyncType type) {
    while (!adQueue.empty()) {
        if (std::find(ads.begin(), ads.end(), adQueue.front()) == ads.end()) {
            ads.push_back(adQueue.front());
        }
        adQueue.pop();
    }
    // Stable, so adverts with equal offsets keep the order they were given in. The loop below
    // relies on the sort: adverts that are over or running come before those still ahead.
    std::stable_sort(ads.begin(), ads.end(), [](const std::shared_ptr<MidrollAd>& a, const std::shared_ptr<MidrollAd>& b) {
        return a->offsetMs < b->offsetMs;
    });
    adPosition = 0;
    for (const auto& ad : ads) {
        // Called only to record the advert; the answer is ignored because those taken from the old
        // queue are known already. Adverts that have ended are recorded too, so a later queue()
        // refuses them.
        alreadyQueued(ad);
        const auto offset = static_cast<uint64_t>(std::max<int32_t>(ad->offsetMs, 0));
        if (offset > elapsedMs) {
            adQueue.push(ad);
            continue;
        }
        if (static_cast<uint32_t>(offset + ad->durationMs) <= elapsedMs) {
            continue;
        }
        // adPosition belongs to the front advert, so only the first one queued may set it; any
        // later one starts at its beginning.
        if (adQueue.empty() && ad->audio && ad->durationMs != 0) {
            // Elapsed time is turned into a share of the bytes. With offset 30000, duration 15000
            // and elapsedMs 40000, part is 10000 / 15000, so 240000 bytes of audio give a place
            // near byte 160000, from which the next frame start is sought.
            const float part = static_cast<float>(elapsedMs - offset) / static_cast<float>(ad->durationMs);
            const auto at = static_cast<int64_t>(part * static_cast<float>(ad->audio->size()));
            adPosition = std::max<int64_t>(0, findFrameStart(*ad->audio, at, type));
        }
        adQueue.push(ad);
    }
    // Set even when every advert had ended and the queue is empty; streamMidroll then finds
    // nothing queued and goes back to the mount's audio.
    playbackState.store(PlaybackState::Midroll);
}

void AdvertPlayback::startMidroll() {
    adPosition = 0;
    playbackState.store(PlaybackState::Midroll);
}

void AdvertPlayback::stopMidroll() {
    playbackState.store(PlaybackState::Streaming);
    adPosition = 0;
}

int64_t AdvertPlayback::remaining() const {
    const MidrollAd& ad = *adQueue.front();
    // An advert without audio counts as zero bytes, so streamMidroll goes straight to waiting for
    // its scheduled end. The queue must not be empty here.
    const int64_t size = ad.audio ? static_cast<int64_t>(ad.audio->size()) : 0;
    return size - adPosition;
}

// The pointer leads into the advert's own string, so the caller must keep the advert alive until
// the bytes are sent. Nothing is checked here: length may be at most remaining().
const char* AdvertPlayback::take(int64_t length) {
    const char* data = adQueue.front()->audio->data() + adPosition;
    adPosition += length;
    return data;
}

bool AdvertPlayback::advertEnded() {
    // The advert just finished is still at the front, so more than one entry means that another
    // follows. With one or none, the mid-roll ends.
    if (adQueue.size() > 1) {
        adQueue.pop();
        adPosition = 0;
        return true;
    }
    playbackState.store(PlaybackState::Streaming);
    adPosition = 0;
    if (!adQueue.empty()) {
        adQueue.pop();
    }
    return false;
}

void AdvertPlayback::streamMidroll(const std::shared_ptr<HTTPListenerSession>& session, MidrollOutput out) {
    if (!queued()) {
        LOG(spdlog::level::warn, "{}: No ads provided for midroll for listener. Aborting midroll.",
            session->source->mountName);
        // The state must leave Midroll before the send loop is called again, or the loop would see
        // a mid-roll that still has no adverts.
        stopMidroll();
        out.frameEnd.forgetEnd();
        session->sendStreamingAudio(boost::system::error_code());
        return;
    }
    const std::shared_ptr<MidrollAd> ad = front();
    const int64_t left = remaining();
    if (left <= 0) {
        awaitMidrollAdEnd(session, out, *ad);
        return;
    }
    int64_t chunk = left;
    if (out.metaInt != 0) {
        // A block is due before any more audio. Its write is now under way, so this pass must stop
        // here; the callback starts the next one.
        if (out.state.bytesUntilMetadata() <= 0) {
            session->sendIcyMetadata(
                [s = session.get()] { s->sendStreamingAudio(boost::system::error_code()); });
            return;
        }
        chunk = std::min(chunk, out.state.bytesUntilMetadata());
    }
    // Zero or less sets no limit. With 90000 bytes left, 500 until the metadata block and 417 to
    // the frame end, the chunk shrinks from 90000 to 500 and then to 417.
    if (out.frameEnd.bytesToEnd() > 0) {
        chunk = std::min(chunk, out.frameEnd.bytesToEnd());
    }
    const char* data = take(chunk);
    // The metadata countdown drops when the write is issued, while the frame end count waits for
    // onMidrollChunkWritten and the bytes really sent.
    out.state.countAudio(chunk);
    out.state.beginWrite();
    // The handler holds the advert, so its bytes stay alive while the write is under way.
    boost::asio::async_write(
        session->socket, boost::asio::buffer(data, static_cast<std::size_t>(chunk)),
        boost::asio::bind_executor(
            *session->strand,
            [this, session, out, ad](const boost::system::error_code& error, std::size_t bytes) {
                onMidrollChunkWritten(session, out, error, bytes);
            }));
}

void AdvertPlayback::awaitMidrollAdEnd(const std::shared_ptr<HTTPListenerSession>& session, MidrollOutput out,
                                       const MidrollAd& ad) {
    // Sent in full: the advert ends at its place in the break, however fast its bytes went out.
    session->extendTimeout(std::chrono::seconds(ad.durationMs / 1000) + out.inactivity);
    if (out.state.pollPending()) {
        out.poll.cancel();
        out.state.waitEnded();
    }
    // The end is measured from the start of the break, so delays do not add up from advert to
    // advert. An end that has already passed completes the wait at once. The front advert must
    // still be queued, as the timer reads its times.
    waitForAdvertEnd(
        session->server->ioContext, session->source->getAdBreakStart(),
        boost::asio::bind_executor(*session->strand, [session](const boost::system::error_code& error) {
            session->onMidrollAdEnd(error);
        }));
}

void AdvertPlayback::onMidrollChunkWritten(const std::shared_ptr<HTTPListenerSession>& session,
                                           MidrollOutput out, const boost::system::error_code& error,
                                           std::size_t bytes) {
    // Comes before each early return, so the send state is released on failure and after a close
    // as well.
    out.state.writeEnded();
    if (error) {
        session->handleError(error);
        return;
    }
    // The session may have closed while this write was under way; a new pass must not start then.
    if (session->closed) {
        return;
    }
    session->extendTimeout(out.inactivity);
    session->bytesSent += bytes;
    session->source->listenerBytesSent.fetch_add(bytes, std::memory_order_relaxed);
    out.frameEnd.countSent(static_cast<int64_t>(bytes));
    session->sendStreamingAudio(boost::system::error_code());
}

std::chrono::milliseconds AdvertPlayback::advertEnd(const MidrollAd& ad) {
    // The offset is widened to 64 bits before the addition, so the sum cannot overflow 32 bits.
    return std::chrono::milliseconds(static_cast<int64_t>(ad.offsetMs) + ad.durationMs);
}

// ---- Pre-roll and post-roll files

bool AdvertPlayback::playFile(PlaybackState roll, const std::string& path,
                              const std::shared_ptr<HTTPListenerSession>& session, FileOutput out,
                              std::function<void()> onDone) {
    // The state stays at roll even when false is returned, so the caller must deal with it:
    // startPreroll sets it back to Streaming, startPostroll closes the session.
    setState(roll);
    if (path.empty()) {
        return false;
    }
    restart();
    File file = openAsyncFile(path, 0, session->server->ioContext);
    if (!file) {
        return false;
    }
    readFileChunk(session, out, std::move(file), advertByteLimit, std::move(onDone));
    return true;
}

void AdvertPlayback::readFileChunk(const std::shared_ptr<HTTPListenerSession>& session, FileOutput out,
                                   File file, uint64_t maxBytes, std::function<void()> onDone) {
    int64_t chunk = fileChunkSize;
    if (out.metaInt != 0) {
        if (out.state.bytesUntilMetadata() < 0) {
            LOG(spdlog::level::err, "Preroll metadata interval negative, clamping to zero: {}",
                out.state.bytesUntilMetadata());
            out.state.clampCountdown();
        }
        // The read waits until the block is out. The callback comes back to this same test, so the
        // countdown must have been renewed by then, or another block would be sent instead of
        // audio.
        if (out.state.bytesUntilMetadata() == 0) {
            session->sendIcyMetadata([this, session, out, file, maxBytes, onDone]() mutable {
                readFileChunk(session, out, std::move(file), maxBytes, std::move(onDone));
            });
            return;
        }
        chunk = std::min(out.state.bytesUntilMetadata(), fileChunkSize);
    }
    // One buffer serves the read and the write after it, so it may be resized only here, with
    // neither under way.
    fileBuffer.resize(static_cast<std::size_t>(chunk));
    // The send loop stays idle while the file goes out; a move defers to it until the advert is done.
    out.state.beginWrite();
    auto& descriptor = *file;
    // The handler's copy of file keeps the descriptor open during the read, and its session keeps
    // this object alive, which is a plain member of it.
    boost::asio::async_read(
        descriptor, boost::asio::buffer(fileBuffer.data(), fileBuffer.size()),
        boost::asio::bind_executor(
            *session->strand, [this, session, out, file, maxBytes,
                               onDone](const boost::system::error_code& error, std::size_t bytes) mutable {
                onFileRead(session, out, std::move(file), maxBytes, std::move(onDone), error, bytes);
            }));
}

void AdvertPlayback::onFileRead(const std::shared_ptr<HTTPListenerSession>& session, FileOutput out,
                                File file, uint64_t maxBytes, std::function<void()> onDone,
                                const boost::system::error_code& error, std::size_t bytes) {
    out.state.writeEnded();
    // End of file is the normal finish and may still bring bytes. Any other error is logged
    // without ending the session: bytes already read are sent, and a read that brought none ends
    // the advert below.
    if (error && error != boost::asio::error::eof) {
        LOG(spdlog::level::err, "Overlapped read of ad file failed. {}. Code {}", error.message(),
            error.value());
    }
    if (session->closed) {
        return;
    }
    if (error != boost::asio::error::eof) {
        adPosition += static_cast<int64_t>(bytes);
    }
    // A 4000-byte file without metadata is read as 1460, 1460, then 1080 with end of file, which
    // is still sent; the next read brings 0 bytes and ends the advert here.
    if (bytes == 0 || maxBytes == 0) {
        // Swapping with an empty string gives the memory back, which clear() need not do. onDone
        // comes last, as it moves the session on to the mount's audio or closes it.
        std::string().swap(fileBuffer);
        onDone();
        return;
    }
    out.state.countAudio(static_cast<int64_t>(bytes));
    session->extendTimeout(out.inactivity);
    // The read's hold on the send state was released above and is taken again for the write. Both
    // happen in one handler on the strand, so no other strand handler can slip in between.
    out.state.beginWrite();
    boost::asio::async_write(
        session->socket, boost::asio::buffer(fileBuffer.data(), bytes),
        boost::asio::bind_executor(*session->strand, [this, session, out, file, maxBytes,
                                                      onDone](const boost::system::error_code& writeError,
                                                              std::size_t written) mutable {
            out.state.writeEnded();
            if (writeError) {
                session->handleError(writeError);
                return;
            }
            if (session->closed) {
                return;
            }
            // This test also keeps the unsigned subtraction below from wrapping.
            if (written < maxBytes) {
                readFileChunk(session, out, std::move(file), maxBytes - written, std::move(onDone));
                return;
            }
            std::string().swap(fileBuffer);
            onDone();
        }));
}
