// The source session's metadata: updates, the mid-roll marker, subscribers and the history.

#include <vector>

#include "MountConfig.h"
#include "ServerConfig.h"
#include "stream/SourceSegmenter.h"
#include "http/HTTPStreamingServer.h"
#include "http/ListenerRegistry.h"
#include "logger.h"
#include "stream/HTTPSourceSession.h"
#include "stream/MetadataJSON.h"
#include "stream/MetadataSubscriberHandOver.h"
#include "stream/MidrollMarker.h"

namespace {

// Stores a source's title and tag updates as its current metadata, then passes each change to the
// playlist log, the subscribers and the history. A marker of valid length in the title first sets
// off the mid-roll webhook. Subscribers share one event text, built when first asked for and
// dropped by the next update. The current values and the subscribers are guarded by mutex, the
// history by its own historyMutex.
constexpr std::size_t historyLength = 10;
// The bounds of an ad break's length, as for breaks started through the manage API.
constexpr uint64_t shortestBreakMs = 1;
constexpr uint64_t longestBreakMs = 600000;

} // namespace

void HTTPSourceSession::updateMetadata(const std::string& songText, std::shared_ptr<SourceMetadataMap> map,
                                       int bytesBack) {
    // The mid-roll marker is acted on before anything else, even in an update that changes nothing.
    bool markerHandled = false;
    if (const auto marked = findMidrollMarker(songText)) {
        const uint64_t durationMs = *marked;
        if (durationMs <= 4294967295ULL && durationMs >= shortestBreakMs && durationMs <= longestBreakMs) {
            // An update for an unconfigured mount carries no break.
            if (const auto mountConfig = findMountConfig()) {
                // Set before the request goes out: the webhook's failure paths put it back to 0,
                // and its answer handler starts no break when it finds 0.
                adBreakDurationMs.exchange(static_cast<uint32_t>(durationMs));
                // Runs before song is replaced, so the form carries the previous title. It reads
                // that through getSong, which locks mutex, so mutex must not be held here.
                doMidrollWebhook(mountConfig, static_cast<uint32_t>(durationMs));
                markerHandled = true;
            }
        }
    }

    if (!map) {
        map = std::make_shared<SourceMetadataMap>();
    }

    const uint64_t total = getAudioBuffer()->totalWritten.load(std::memory_order_acquire);
    const auto back = static_cast<uint64_t>(static_cast<int64_t>(bytesBack));
    // A negative bytesBack becomes a huge unsigned value and ends at total, as does one that
    // reaches back to the start or beyond. With 1000 bytes written, 200 gives 800, while -1 and
    // 1000 both give 1000.
    const uint64_t position = back >= total ? total : total - back;
    {
        std::unique_lock lock(mutex);
        // A repeated update stops here, without a new stamp, log line, event or history entry.
        if (!markerHandled && songText == song && map->sameEntries(*metadata)) {
            return;
        }
        // Listeners see the configured title instead of the marker text; the playlist log and the
        // history still receive songText.
        song = markerHandled ? getConfig()->defaultMidrollTitle : songText;
        metadata = map;
        metadataStamp.store(nextMetadataStamp(), std::memory_order_release);
        metadataEvent.reset();
        metadataPosition = position;
        if (segmenter && !segmenter->isStopped()) {
            segmenter->requestCut();
        }
    }

    const std::size_t listeners =
        server != nullptr && server->listenerRegistry != nullptr ? server->listenerRegistry->getListenerCount(mountName) : 0;
    writePlaylistLog(mountName, listeners, songText);

    // The targets are copied under the lock and fed after it is released, all with one event text.
    std::vector<std::shared_ptr<MetadataSubscriber>> targets;
    {
        std::shared_lock lock(mutex);
        targets.reserve(subscribers.size());
        for (const auto& [id, subscriber] : subscribers) {
            targets.push_back(subscriber);
        }
    }
    if (!targets.empty()) {
        // getMetadataEvent locks mutex itself, so it has to wait until the block above has
        // released it.
        const std::shared_ptr<const std::string> event = getMetadataEvent();
        for (const auto& target : targets) {
            target->sendMetadata(event);
        }
    }

    std::unique_lock lock(historyMutex);
    history.emplace_front(songText, map, position);
    // Newest entries are at the front, so the oldest fall off the back. The loop also trims a
    // longer list put in by setHistoryForTest.
    while (history.size() > historyLength) {
        history.pop_back();
    }
}

std::shared_ptr<const std::string> HTTPSourceSession::getMetadataEvent() {
    {
        std::shared_lock lock(mutex);
        if (metadataEvent) {
            return metadataEvent;
        }
    }
    std::unique_lock lock(mutex);
    // Checked again because another thread may have built the text between the two locks.
    if (!metadataEvent) {
        metadataEvent = std::make_shared<const std::string>(formatSSEEvent(buildMetadataEventJSON(song, metadata)));
    }
    return metadataEvent;
}

std::string HTTPSourceSession::getSong() const {
    std::shared_lock lock(mutex);
    return song;
}

std::shared_ptr<SourceMetadataMap> HTTPSourceSession::getMetadata() const {
    std::shared_lock lock(mutex);
    return metadata;
}

uint64_t HTTPSourceSession::nextMetadataStamp() {
    static std::atomic<uint64_t> next{1};
    // One counter serves all sources, so no two updates in the process share a stamp; relaxed
    // order is enough for uniqueness.
    return next.fetch_add(1, std::memory_order_relaxed);
}

uint64_t HTTPSourceSession::getMetadataPosition() const {
    std::shared_lock lock(mutex);
    return metadataPosition;
}

SourceMetadata HTTPSourceSession::getCurrentMetadata() const {
    std::shared_lock lock(mutex);
    // One lock covers all three values; separate getter calls could mix two updates.
    return SourceMetadata(song, metadata, metadataPosition);
}

void HTTPSourceSession::setMetadataForTest(const std::string& songText,
                                           std::shared_ptr<SourceMetadataMap> map) {
    std::unique_lock lock(mutex);
    song = songText;
    metadata = std::move(map);
    metadataEvent.reset();
    metadataStamp.store(nextMetadataStamp(), std::memory_order_release);
}

void HTTPSourceSession::setHistoryForTest(std::list<SourceMetadata> entries) {
    std::unique_lock lock(historyMutex);
    history = std::move(entries);
}

std::vector<std::shared_ptr<MetadataSubscriber>>
HTTPSourceSession::getMetadataSubscribersForTest() const {
    std::shared_lock lock(mutex);
    std::vector<std::shared_ptr<MetadataSubscriber>> out;
    for (const auto& [id, subscriber] : subscribers) {
        out.push_back(subscriber);
    }
    return out;
}

std::list<SourceMetadata> HTTPSourceSession::getHistory() const {
    std::shared_lock lock(historyMutex);
    return history;
}

void HTTPSourceSession::addMetadataSubscriber(const std::shared_ptr<MetadataSubscriber>& subscriber) {
    std::unique_lock lock(mutex);
    // A subscriber with an id already held replaces the earlier one.
    subscribers[subscriber->getSubscriberId()] = subscriber;
}

void HTTPSourceSession::removeMetadataSubscriber(uint64_t subscriberId) {
    std::unique_lock lock(mutex);
    // An update that has already copied its targets may still send to this subscriber afterwards.
    subscribers.erase(subscriberId);
}
