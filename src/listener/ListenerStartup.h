#pragma once

// The steps of a listener's start after its response head: where its pre-roll (or, at its time limit, its
// post-roll) comes from, whether a recent impression holds the pre-roll off, and the fetch of an advert
// that must arrive within a limit.

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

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

// Whether the listener's last pre-roll impression (the stored text, a signed decimal of milliseconds
// since the epoch; null when none is stored) holds a new pre-roll off at nowMs: more than 2 s and less
// than holdOffSeconds ago.
bool prerollHeldOff(const std::string* lastImpression, int64_t nowMs, uint32_t holdOffSeconds);

// Fetches the advert at url (AdManager::requestAdFile) and runs done once on the strand: with the file's
// path ("" when it could not be fetched), or with late set when limit passed first. What comes second is
// dropped. done holds what keeps the strand alive (its session, and through it the server).
struct AdvertArrival {
    std::string path;
    bool late = false;
};
void fetchAdvertWithin(boost::asio::io_context& io, boost::asio::io_context::strand& strand,
                       const std::shared_ptr<boost::asio::ssl::context>& tls, const std::string& url,
                       std::chrono::steady_clock::duration limit, std::function<void(const AdvertArrival&)> done);
