// A listener's start-up steps after the head: the roll's source, the pre-roll hold-off, and the advert
// fetch that races its arrival limit.

#include "listener/ListenerStartup.h"

#include "HttpHelpers.h"
#include "ads/AdManager.h"
#include "ads/RealtimeStatsCollector.h"
#include "stream/StreamFormat.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>

namespace {

// The five description pairs: the ice-* header, replaced by its icy-* counterpart when that is present.
std::string describedBy(const HeaderFields& headers, const char* ice, const char* icy,
                        const char* fallback) {
    // Later lookups overwrite earlier ones, which is what ranks the icy-* header above the ice-*
    // one. Presence alone decides: a header sent with an empty value still replaces the fallback.
    std::string value = fallback;
    if (const std::string* found = findHeader(headers, ice)) {
        value = *found;
    }
    if (const std::string* found = findHeader(headers, icy)) {
        value = *found;
    }
    return value;
}

// Looks at the scheme alone and is case-sensitive. chooseRoll uses it twice, to accept a header
// and to tell a URL from a file path.
bool isAdvertUrl(const std::string& value) {
    return (value.size() >= 7 && value.compare(0, 7, "http://") == 0) ||
           (value.size() >= 8 && value.compare(0, 8, "https://") == 0);
}

// A signed 64-bit decimal with an optional sign; 0 for anything else.
int64_t impressionTime(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Rejects an empty text, a lone sign and more than 18 digits. The largest value let through,
    // 999999999999999999, is below the int64_t maximum of about 9.22e18, so neither the loop nor
    // the negation can overflow.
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

ListenerHead listenerHead(const HeaderFields& headers, int32_t bitrate,
                          int32_t sampleRate, int32_t channels, uint64_t metaInt) {
    ListenerHead head;
    const std::string* declaredType = findHeader(headers, "content-type");
    const std::string contentType =
        declaredType != nullptr ? *declaredType : std::string(contentTypeOf(StreamFormat::MPEGAudio));
    head.contentTypeLine = "Content-Type: " + contentType + "\r\n";
    // Passed on as the encoder wrote it; the fallback text is fixed and does not follow the
    // bitrate, sampleRate and channels arguments, which feed their own lines below.
    const std::string audioInfo =
        headerOr(headers, "ice-audio-info", "ice-samplerate=44100;ice-bitrate=128;ice-channels=2");
    head.lines = {
        "icy-br: " + std::to_string(bitrate),
        "ice-audio-info: " + audioInfo,
        "icy-description: " + describedBy(headers, "ice-description", "icy-description", ""),
        "icy-genre: " + describedBy(headers, "ice-genre", "icy-genre", ""),
        "icy-name: " + describedBy(headers, "ice-name", "icy-name", ""),
        "icy-pub: " + describedBy(headers, "ice-public", "icy-public", "0"),
        "icy-samplerate: " + std::to_string(sampleRate),
        "icy-channels: " + std::to_string(channels),
    };
    // An empty URL tells a player nothing: without one from the encoder the line is left out.
    if (std::string url = describedBy(headers, "ice-url", "icy-url", ""); !url.empty()) {
        head.lines.push_back("icy-url: " + url);
    }
    head.lines.push_back("Accept-Ranges: none");
    head.lines.push_back("Connection: Close");
    // The player counts audio bytes by this number to find the blocks, so it has to equal the
    // interval really used. ListenerSettings leaves metaInt at 0 when no blocks go out.
    if (metaInt != 0) {
        head.lines.push_back("icy-metaint: " + std::to_string(metaInt));
    }
    return head;
}

RollSource chooseRoll(const std::string& configured, const std::string* header, bool advertsEnabled) {
    RollSource roll;
    std::string candidate = configured;
    if (header != nullptr) {
        // An empty header lands here too. Clearing the candidate keeps the mount's configured roll
        // from stepping in for a header that was refused.
        if (!isAdvertUrl(*header)) {
            roll.headerIgnored = true;
            candidate.clear();
        } else {
            candidate = *header;
        }
    }
    // headerIgnored survives this return, so the caller can still log the header while kind stays
    // None.
    if (candidate.empty() || !advertsEnabled) {
        return roll;
    }
    // A header got this far only as a URL, so File can come only from the mount's own setting.
    roll.kind = isAdvertUrl(candidate) ? RollSource::Kind::Url : RollSource::Kind::File;
    roll.location = std::move(candidate);
    return roll;
}

bool resolveUnderWebroot(const std::string& webroot, std::string& path) {
    std::error_code error;
    // canonical follows links and fails when the file does not exist, so a link inside the root is
    // judged by where it points. An absolute path replaces webroot in the join, and the check
    // below then decides on it.
    const std::filesystem::path canonical =
        std::filesystem::canonical(std::filesystem::path(webroot) / path, error);
    if (error) {
        return false;
    }
    // The root is resolved too: written relative ("./webroot"), through a link or with dot segments, it
    // would otherwise never match the file's resolved path.
    const std::filesystem::path root = std::filesystem::canonical(webroot, error);
    if (error || !isPathWithin(canonical.string(), root.string())) {
        return false;
    }
    // Written only after both checks have passed, which is what leaves the caller's path unchanged
    // on failure.
    path = canonical.string();
    return true;
}

bool prerollHeldOff(const std::string* lastImpression, int64_t nowMs, uint32_t holdOffSeconds) {
    // With nothing stored, or an unreadable text, last is 0 and the elapsed time is the whole span
    // since the epoch, far beyond a 32-bit window: the pre-roll is not held off.
    const int64_t last = lastImpression != nullptr ? impressionTime(*lastImpression) : 0;
    // An impression stamped later than nowMs wraps to a huge unsigned number: 500 ms ahead gives
    // 2^64 - 500, which is past the window and holds nothing off.
    const auto elapsed = static_cast<uint64_t>(nowMs - last);
    // Both ends are exclusive: with 30 seconds, 2001 to 29999 ms hold the pre-roll off, while 2000
    // and 30000 do not. A hold-off of 0 never does.
    return elapsed > 2000 && elapsed < static_cast<uint32_t>(holdOffSeconds * 1000U);
}

void readPrerollHoldOff(RealtimeStatsCollector& collector, boost::asio::io_context::strand& strand,
                        const std::string& mount, const std::string& clientAddress,
                        const std::string& userAgent, uint32_t holdOffSeconds,
                        std::function<void(bool heldOff)> done) {
    // The map is shared because the read finishes after this function may have returned; the
    // success callback keeps it alive until the posted check has read it.
    auto result = std::make_shared<RealtimeStatsCollector::StatsMap>();
    auto outcome = std::make_shared<std::function<void(bool)>>(std::move(done));
    collector.readLastPrerollImpressionTimestamp(
        mount, clientAddress, userAgent, result,
        [&strand, result, outcome, holdOffSeconds] {
            boost::asio::post(strand, [result, outcome, holdOffSeconds] {
                const auto it = result->find("last-preroll-imp-ts");
                // The wall clock is needed since the stored time counts from the epoch. It is read
                // inside the posted handler, so time spent on the read counts as elapsed.
                const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
                (*outcome)(prerollHeldOff(it != result->end() ? &it->second : nullptr, now, holdOffSeconds));
            });
        },
        [&strand, outcome] { boost::asio::post(strand, [outcome] { (*outcome)(false); }); });
}

void fetchAdvertWithin(AdManager* adverts, boost::asio::io_context& io, boost::asio::io_context::strand& strand,
                       const std::shared_ptr<boost::asio::ssl::context>& tls, const std::string& url,
                       std::chrono::steady_clock::duration limit,
                       std::function<void(const AdvertArrival&)> done) {
    // Whichever comes first, the advert or the end of the wait, decides; the other finds it settled.
    auto settled = std::make_shared<bool>(false);
    auto outcome = std::make_shared<std::function<void(const AdvertArrival&)>>(std::move(done));
    // The fetch's callback holds the timer, its own handler does not. Destroying the timer cancels
    // the wait, and a cancelled wait reports nothing, so without that capture the limit would be
    // lost once this function returns.
    auto wait = std::make_shared<boost::asio::steady_timer>(io, limit);
    wait->async_wait(
        boost::asio::bind_executor(strand, [settled, outcome](const boost::system::error_code& error) {
            // The error covers a cancelled wait. The flag covers a timer that had already expired,
            // its handler queued, when the advert settled the matter; cancel can no longer stop
            // that one.
            if (error || *settled) {
                return;
            }
            *settled = true;
            (*outcome)(AdvertArrival{.path = std::string(), .late = true});
        }));
    // Started after the timer, so that the limit covers the whole fetch.
    requestAdvert(adverts, io, strand, tls, url,
                                        [&strand, settled, wait, outcome](const std::string& path) {
                                            // Both handlers touch the flag only on the strand, so
                                            // a plain bool is enough. Posting also keeps done from
                                            // running inside this function, even if the callback
                                            // is called at once.
                                            boost::asio::post(strand, [settled, wait, outcome, path] {
                                                if (*settled) {
                                                    return;
                                                }
                                                *settled = true;
                                                wait->cancel();
                                                (*outcome)(AdvertArrival{.path = path, .late = false});
                                            });
                                        });
}
