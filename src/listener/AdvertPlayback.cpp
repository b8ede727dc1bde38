// A listener's advert playback: the mid-roll queue with its join of a running break, the place in the
// advert being sent, and the end of each advert at its scheduled time.

#include "listener/AdvertPlayback.h"

#include "ads/MidrollAd.h"
#include "stream/FrameParsers.h"

#include <algorithm>

namespace {

// The first MPEG audio or ADTS frame start at or after from that another plausible frame follows; 0 when
// there is none or the format has no such frames.
int64_t findFrameStart(const std::string& audio, int64_t from, SyncType type) {
    if (type != SyncType::MPEGAudio && type != SyncType::ADTS) {
        return 0;
    }
    const auto* data = reinterpret_cast<const uint8_t*>(audio.data());
    const auto size = static_cast<int64_t>(audio.size());
    auto lengthAt = [&](int64_t at) -> int64_t {
        if (type == SyncType::MPEGAudio) {
            return at + 4 <= size ? mpegFrameLength(data + at) : 0;
        }
        return at + 6 <= size ? adtsFrameLength(data + at) : 0;
    };
    for (int64_t at = std::max<int64_t>(from, 0); at < size; ++at) {
        const int64_t length = lengthAt(at);
        if (length > 0 && (at + length == size || lengthAt(at + length) > 0)) {
            return at;
        }
    }
    return 0;
}

} // namespace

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
    std::stable_sort(ads.begin(), ads.end(), [](const std::shared_ptr<MidrollAd>& a, const std::shared_ptr<MidrollAd>& b) {
        return a->offsetMs < b->offsetMs;
    });
    adPosition = 0;
    for (const auto& ad : ads) {
        alreadyQueued(ad);
        const auto offset = static_cast<uint64_t>(std::max<int32_t>(ad->offsetMs, 0));
        if (offset > elapsedMs) {
            adQueue.push(ad);
            continue;
        }
        if (static_cast<uint32_t>(offset + ad->durationMs) <= elapsedMs) {
            continue;
        }
        if (adQueue.empty() && ad->audio && ad->durationMs != 0) {
            const float part = static_cast<float>(elapsedMs - offset) / static_cast<float>(ad->durationMs);
            const auto at = static_cast<int64_t>(part * static_cast<float>(ad->audio->size()));
            adPosition = std::max<int64_t>(0, findFrameStart(*ad->audio, at, type));
        }
        adQueue.push(ad);
    }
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
    const int64_t size = ad.audio ? static_cast<int64_t>(ad.audio->size()) : 0;
    return size - adPosition;
}

const char* AdvertPlayback::take(int64_t length) {
    const char* data = adQueue.front()->audio->data() + adPosition;
    adPosition += length;
    return data;
}

bool AdvertPlayback::advertEnded() {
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

std::chrono::milliseconds AdvertPlayback::advertEnd(const MidrollAd& ad) {
    return std::chrono::milliseconds(static_cast<int64_t>(ad.offsetMs) + ad.durationMs);
}
