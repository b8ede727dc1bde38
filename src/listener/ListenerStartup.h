#pragma once

// The steps of a listener's start: its response head, and after it where its pre-roll (or, at its time limit,
// its post-roll) comes from, whether a recent impression holds the pre-roll off, and the fetch of an advert
// that must arrive within a limit.

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include "http/HeaderFields.h"
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace boost::asio::ssl {
class context;
}
class AdManager;
class RealtimeStatsCollector;

// The listener's response head beside the status line: the source's content type (MPEG audio when it
// declared none), and the icy-* lines describing the stream from the encoder's ice-* or icy-* headers (an
// icy-* one wins), its bitrate, sample rate and channels, with icy-metaint when blocks go out every metaInt
// bytes.
struct ListenerHead {
    std::string contentTypeLine;
    std::vector<std::string> lines;
};
ListenerHead listenerHead(const HeaderFields& sourceHeaders, int32_t bitrate,
                          int32_t sampleRate, int32_t channels, uint64_t metaInt);

// Where a pre-roll or post-roll comes from: nothing, an advert URL, or a path under the web root (not yet
// resolved there).
struct RollSource {
    enum class Kind { None, Url, File };
    Kind kind = Kind::None;
    std::string location;
    // The listener_add webhook's header named something other than a URL: it was ignored, and it leaves
    // the listener without the roll (the caller logs it).
    bool headerIgnored = false;
};

// The roll of a listener: the mount's setting, replaced by the webhook's header when there is one (admission
// removes a player's own copy, so only the webhook can supply it); none while adverts are off.
RollSource chooseRoll(const std::string& configured, const std::string* header, bool advertsEnabled);

// Replaces path by its canonical form inside the web root (itself resolved too: written relative, through
// a link or with dot segments); false, path unchanged, when it lies outside or cannot be resolved.
bool resolveUnderWebroot(const std::string& webroot, std::string& path);

// Whether the listener's last pre-roll impression (the stored text, a signed decimal of milliseconds
// since the epoch; null when none is stored) holds a new pre-roll off at nowMs: more than 2 s and less
// than holdOffSeconds ago.
bool prerollHeldOff(const std::string* lastImpression, int64_t nowMs, uint32_t holdOffSeconds);

// Reads the listener's last pre-roll impression from the collector and runs done(heldOff) on the strand
// (false when the read fails). done holds what keeps the strand alive.
void readPrerollHoldOff(RealtimeStatsCollector& collector, boost::asio::io_context::strand& strand,
                        const std::string& mount, const std::string& clientAddress,
                        const std::string& userAgent, uint32_t holdOffSeconds,
                        std::function<void(bool heldOff)> done);

// Fetches the advert at url from the advert cache (none: as a failed fetch) and runs done once on the strand: with the file's
// path ("" when it could not be fetched), or with late set when limit passed first. What comes second is
// dropped. done holds what keeps the strand alive (its session, and through it the server).
struct AdvertArrival {
    std::string path;
    bool late = false;
};
void fetchAdvertWithin(AdManager* adverts, boost::asio::io_context& io, boost::asio::io_context::strand& strand,
                       const std::shared_ptr<boost::asio::ssl::context>& tls, const std::string& url,
                       std::chrono::steady_clock::duration limit,
                       std::function<void(const AdvertArrival&)> done);
