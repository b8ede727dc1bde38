// A listener's adverts: the pre-roll after the response head (with its hold-off and impression record;
// one that cannot be played or does not arrive in time is skipped), the post-roll at the time limit,
// the advert file writer that keeps the ICY block spacing, and the mid-roll adverts of the mount's ad
// breaks, played from memory on the break's schedule.

#include "listener/HTTPListenerSession.h"

#include "AsyncFile.h"
#include "MountConfig.h"
#include "ServerConfig.h"
#include "ads/AdManager.h"
#include "ads/MidrollAd.h"
#include "ads/RealtimeStatsCollector.h"
#include "http/HTTPStreamingServer.h"
#include "logger.h"
#include "stream/HTTPSourceSession.h"

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

namespace {

constexpr uint64_t advertByteLimit = 999999999;
constexpr int64_t fileChunkSize = 1460;

bool isAdvertUrl(const std::string& value) {
    return (value.size() >= 7 && value.compare(0, 7, "http://") == 0) ||
           (value.size() >= 8 && value.compare(0, 8, "https://") == 0);
}

// The statistics key part for a request without a user agent.
std::string userAgentForStats(const std::map<std::string, std::string>& headers) {
    const auto it = headers.find("user-agent");
    return it != headers.end() && !it->second.empty() ? it->second : std::string("-");
}

// A signed 64-bit decimal with an optional sign; 0 for anything else.
int64_t impressionTime(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size() || text.size() - i > 18) {
        return 0;
    }
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return 0;
        }
        value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

} // namespace

// ---- Pre-roll

void HTTPListenerSession::startAfterHead() {
    const std::shared_ptr<MountConfig> mountConfig = source->findMountConfig();
    std::string candidate = mountConfig ? mountConfig->preroll : std::string();
    // Only the listener_add webhook's answer can supply this header: admission removes a player's own copy.
    if (const auto it = requestHeaders.find("preroll"); it != requestHeaders.end()) {
        if (!isAdvertUrl(it->second)) {
            LOG(spdlog::level::warn, "{}: Dynamic preroll header must be a well-formed URL. Ignoring: {}",
                source->mountName, escapeLogText(it->second));
            candidate.clear();
        } else {
            candidate = it->second;
        }
    }
    if (candidate.empty() || !getConfig()->prerollEnabled) {
        startStreaming();
        return;
    }
    if (isAdvertUrl(candidate)) {
        auto me = self();
        // Whichever comes first, the advert or the end of the wait, decides; the other finds it settled.
        auto settled = std::make_shared<bool>(false);
        const auto limit = options.prerollArrival;
        auto wait = std::make_shared<boost::asio::steady_timer>(server->ioContext, limit);
        wait->async_wait(boost::asio::bind_executor(
            *strand, [me, settled, mountConfig, candidate, limit](const boost::system::error_code& error) {
                if (error || *settled || me->closed) {
                    return;
                }
                *settled = true;
                if (firstNoticeFor(mountConfig, "pre-roll late")) {
                    LOG(spdlog::level::warn,
                        "{}: Pre-roll advert {} did not arrive within {} seconds; listeners start without it.",
                        me->source->mountName, escapeLogText(candidate),
                        std::chrono::duration<double>(limit).count());
                }
                me->startStreaming();
            }));
        requestAdvert(
            server->adverts(), server->ioContext, *strand, server->clientTLSContext, candidate,
            [me, settled, wait, mountConfig, candidate](const std::string& path) {
                boost::asio::post(*me->strand, [me, settled, wait, mountConfig, candidate, path] {
                    if (*settled) {
                        return;
                    }
                    *settled = true;
                    wait->cancel();
                    if (me->closed) {
                        return;
                    }
                    if (path.empty() && firstNoticeFor(mountConfig, "pre-roll not fetched")) {
                        LOG(spdlog::level::warn, "{}: Pre-roll advert {} could not be fetched; listeners start "
                                                 "without it.",
                            me->source->mountName, escapeLogText(candidate));
                    }
                    me->checkPrerollHoldOff(path);
                });
            });
        return;
    }
    if (!resolveWebrootPath(candidate)) {
        // A setting that names no playable file would otherwise greet every listener with nothing.
        if (firstNoticeFor(mountConfig, "pre-roll path")) {
            LOG(spdlog::level::err,
                "{}: Pre-roll {} is not a file inside the web root; listeners start without it.",
                source->mountName, escapeLogText(candidate));
        }
        startStreaming();
        return;
    }
    // Local pre-roll files are never held off.
    startPreroll(candidate);
}

void HTTPListenerSession::checkPrerollHoldOff(const std::string& path) {
    const auto mountConfig = source->findMountConfig();
    const uint32_t holdOff = mountConfig ? mountConfig->prerollHoldoff : 0;
    auto collector = RealtimeStatsCollector::threadInstance(server->ioContext, *strand);
    if (collector->isClosed() || holdOff == 0) {
        startPreroll(path);
        return;
    }
    auto me = self();
    auto result = std::make_shared<RealtimeStatsCollector::StatsMap>();
    collector->readLastPrerollImpressionTimestamp(
        source->mountName, remoteAddress, userAgentForStats(requestHeaders), result,
        [me, result, path, holdOff] {
            boost::asio::post(*me->strand, [me, result, path, holdOff] {
                if (me->closed) {
                    return;
                }
                const auto it = result->find("last-preroll-imp-ts");
                const int64_t last = it != result->end() ? impressionTime(it->second) : 0;
                const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
                const auto elapsed = static_cast<uint64_t>(now - last);
                if (elapsed > 2000 && elapsed < static_cast<uint32_t>(holdOff * 1000U)) {
                    me->startStreaming();
                    return;
                }
                me->startPreroll(path);
            });
        },
        [me, path] {
            boost::asio::post(*me->strand, [me, path] {
                if (!me->closed) {
                    me->startPreroll(path);
                }
            });
        });
}

void HTTPListenerSession::startPreroll(const std::string& path) {
    adverts.setState(PlaybackState::Preroll);
    std::shared_ptr<boost::asio::posix::stream_descriptor> file;
    if (!path.empty()) {
        adverts.restart();
        file = openAsyncFile(path, 0, server->ioContext);
    }
    if (!file) {
        // Nothing to play: the mount's audio at once, from where the reader stands, without a break join.
        adverts.setState(PlaybackState::Streaming);
        sendState.streamingBegan();
        sendStreamingAudio(boost::system::error_code());
        return;
    }
    writeFileAsync(file, advertByteLimit, [me = self()] { me->onPrerollEnd(); });
}

void HTTPListenerSession::onPrerollEnd() {
    std::string().swap(writeBuffer);
    adverts.restart();
    const auto mountConfig = source->findMountConfig();
    const uint32_t holdOff = mountConfig ? mountConfig->prerollHoldoff : 0;
    auto collector = RealtimeStatsCollector::threadInstance(server->ioContext, *strand);
    if (!collector->isClosed() && holdOff != 0) {
        collector->logPrerollImpression(source->mountName, remoteAddress, userAgentForStats(requestHeaders));
    }
    startStreaming();
}

// ---- Post-roll

bool HTTPListenerSession::handOverToPostroll() {
    const std::shared_ptr<MountConfig> mountConfig = source->findMountConfig();
    std::string candidate = mountConfig ? mountConfig->postroll : std::string();
    if (const auto it = requestHeaders.find("postroll"); it != requestHeaders.end()) {
        if (!isAdvertUrl(it->second)) {
            LOG(spdlog::level::warn, "{}: Dynamic postroll header must be a well-formed URL. Ignoring: {}",
                source->mountName, escapeLogText(it->second));
            candidate.clear();
        } else {
            candidate = it->second;
        }
    }
    if (candidate.empty() || !getConfig()->prerollEnabled) {
        close();
        return true;
    }
    if (isAdvertUrl(candidate)) {
        auto me = self();
        requestAdvert(server->adverts(), server->ioContext, *strand, server->clientTLSContext, candidate,
                      [me](const std::string& path) {
                          boost::asio::post(*me->strand, [me, path] {
                              if (me->closed ||
                                  me->adverts.state() == PlaybackState::Postroll) {
                                  return;
                              }
                              me->computeBytesToFrameEnd();
                              me->frameEnd.set([me, path] { me->startPostroll(path); });
                          });
                      });
        return false;
    }
    if (!resolveWebrootPath(candidate)) {
        // A post-roll that cannot be played ends the session as no post-roll does.
        close();
        return true;
    }
    computeBytesToFrameEnd();
    frameEnd.set([me = self(), candidate] { me->startPostroll(candidate); });
    return false;
}

void HTTPListenerSession::startPostroll(const std::string& path) {
    if (adverts.state() == PlaybackState::Preroll) {
        close();
        return;
    }
    adverts.setState(PlaybackState::Postroll);
    if (path.empty()) {
        close();
        return;
    }
    adverts.restart();
    auto file = openAsyncFile(path, 0, server->ioContext);
    if (!file) {
        close();
        return;
    }
    writeFileAsync(file, advertByteLimit, [me = self()] {
        std::string().swap(me->writeBuffer);
        me->close();
    });
}

// ---- Advert file writer

void HTTPListenerSession::writeFileAsync(std::shared_ptr<boost::asio::posix::stream_descriptor> file,
                                         uint64_t maxBytes, std::function<void()> onDone) {
    auto me = self();
    int64_t chunk = fileChunkSize;
    if (settings.metaInt != 0) {
        if (sendState.bytesUntilMetadata() < 0) {
            LOG(spdlog::level::err, "Preroll metadata interval negative, clamping to zero: {}",
                sendState.bytesUntilMetadata());
            sendState.clampCountdown();
        }
        if (sendState.bytesUntilMetadata() == 0) {
            sendIcyMetadata([me, file, maxBytes, onDone]() mutable {
                me->writeFileAsync(std::move(file), maxBytes, std::move(onDone));
            });
            return;
        }
        chunk = std::min(sendState.bytesUntilMetadata(), fileChunkSize);
    }
    writeBuffer.resize(static_cast<std::size_t>(chunk));
    // The send loop stays idle while the file goes out; a move defers to it until the advert is done.
    sendState.beginWrite();
    auto& descriptor = *file;
    boost::asio::async_read(descriptor, boost::asio::buffer(writeBuffer.data(), writeBuffer.size()),
                            boost::asio::bind_executor(*strand, [me, file, maxBytes, onDone](
                                                                    const boost::system::error_code& error,
                                                                    std::size_t bytes) mutable {
                                me->onAdFileRead(std::move(file), maxBytes, std::move(onDone), error, bytes);
                            }));
}

void HTTPListenerSession::onAdFileRead(std::shared_ptr<boost::asio::posix::stream_descriptor> file, uint64_t maxBytes,
                                       std::function<void()> onDone, const boost::system::error_code& error,
                                       std::size_t bytes) {
    sendState.writeEnded();
    if (error && error != boost::asio::error::eof) {
        LOG(spdlog::level::err, "Overlapped read of ad file failed. {}. Code {}", error.message(), error.value());
    }
    if (closed) {
        return;
    }
    if (error != boost::asio::error::eof) {
        adverts.countFileBytes(static_cast<int64_t>(bytes));
    }
    if (bytes == 0 || maxBytes == 0) {
        onDone();
        return;
    }
    sendState.countAudio(static_cast<int64_t>(bytes));
    extendTimeout(options.inactivity);
    sendState.beginWrite();
    boost::asio::async_write(
        socket, boost::asio::buffer(writeBuffer.data(), bytes),
        boost::asio::bind_executor(*strand, [me = self(), file, maxBytes, onDone](
                                                const boost::system::error_code& writeError,
                                                std::size_t written) mutable {
            me->sendState.writeEnded();
            if (writeError) {
                me->handleError(writeError);
                return;
            }
            if (me->closed) {
                return;
            }
            if (written < maxBytes) {
                me->writeFileAsync(std::move(file), maxBytes - written, std::move(onDone));
                return;
            }
            onDone();
        }));
}

// ---- Mid-roll

void HTTPListenerSession::insertAd(std::shared_ptr<MidrollAd> ad) {
    boost::asio::post(*strand, [me = self(), ad = std::move(ad)]() mutable { me->onInsertAd(std::move(ad)); });
}

void HTTPListenerSession::onInsertAd(std::shared_ptr<MidrollAd> ad) {
    if (closed || !adverts.queue(std::move(ad))) {
        return;
    }
    // Before the stream has started (head or pre-roll under way) the advert waits for the break join.
    if (!sendState.streamingStarted() || adverts.state() != PlaybackState::Streaming || frameEnd.waiting()) {
        return;
    }
    frameEnd.set([me = self()] {
        me->frameEnd.forgetEnd();
        me->adverts.startMidroll();
        me->sendStreamingAudio(boost::system::error_code());
    });
    runAtFrameEnd();
}

void HTTPListenerSession::joinAdBreak() {
    const auto start = source->getAdBreakStart();
    const auto elapsedMs = static_cast<uint64_t>(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()));
    // The break's adverts, and any that arrived before the stream started, each once and in break order.
    adverts.joinBreak(source->getMidrollAds(), elapsedMs, syncType);
    frameEnd.forgetEnd();
    sendStreamingAudio(boost::system::error_code());
}

void HTTPListenerSession::streamMidroll() {
    if (!adverts.queued()) {
        LOG(spdlog::level::warn, "{}: No ads provided for midroll for listener. Aborting midroll.", source->mountName);
        adverts.stopMidroll();
        frameEnd.forgetEnd();
        sendStreamingAudio(boost::system::error_code());
        return;
    }
    const std::shared_ptr<MidrollAd> ad = adverts.front();
    const int64_t remaining = adverts.remaining();
    if (remaining <= 0) {
        // Sent in full: the advert ends at its place in the break, however fast its bytes went out.
        extendTimeout(std::chrono::seconds(ad->durationMs / 1000) + options.inactivity);
        if (sendState.pollPending()) {
            pollTimer.cancel();
            sendState.waitEnded();
        }
        adverts.waitForAdvertEnd(server->ioContext, source->getAdBreakStart(),
                                 boost::asio::bind_executor(*strand, [me = self()](const boost::system::error_code& error) {
                                     me->onMidrollAdEnd(error);
                                 }));
        return;
    }
    int64_t chunk = remaining;
    if (settings.metaInt != 0) {
        if (sendState.bytesUntilMetadata() <= 0) {
            sendIcyMetadata([this] { sendStreamingAudio(boost::system::error_code()); });
            return;
        }
        chunk = std::min(chunk, sendState.bytesUntilMetadata());
    }
    if (frameEnd.bytesToEnd() > 0) {
        chunk = std::min(chunk, frameEnd.bytesToEnd());
    }
    const char* data = adverts.take(chunk);
    sendState.countAudio(chunk);
    sendState.beginWrite();
    // The handler holds the advert, so its bytes stay alive while the write is under way.
    boost::asio::async_write(socket, boost::asio::buffer(data, static_cast<std::size_t>(chunk)),
                             boost::asio::bind_executor(
                                 *strand, [me = self(), ad](const boost::system::error_code& error, std::size_t bytes) {
                                     me->onAdvertChunkWritten(error, bytes);
                                 }));
}

void HTTPListenerSession::onAdvertChunkWritten(const boost::system::error_code& error, std::size_t bytes) {
    sendState.writeEnded();
    if (error) {
        handleError(error);
        return;
    }
    if (closed) {
        return;
    }
    extendTimeout(options.inactivity);
    bytesSent += bytes;
    source->listenerBytesSent.fetch_add(bytes, std::memory_order_relaxed);
    frameEnd.countSent(static_cast<int64_t>(bytes));
    sendStreamingAudio(boost::system::error_code());
}

void HTTPListenerSession::onMidrollAdEnd(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted || closed) {
        return;
    }
    if (adverts.advertEnded()) {
        sendStreamingAudio(boost::system::error_code());
        return;
    }
    frameEnd.forgetEnd();
    // Back to the mount's newest audio, on a frame boundary.
    if (!followSourceRing()) {
        reader.setStartPosition(StartMode::LiveEdge);
        syncToSourceFormat(false);
    }
    sendStreamingAudio(boost::system::error_code());
}
