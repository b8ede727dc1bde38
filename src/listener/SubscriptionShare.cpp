// The per-address counts of metadata subscriptions.

#include "listener/SubscriptionShare.h"

#include <mutex>
#include <unordered_map>

namespace {

// Counts the live shares of each address in one process-wide map: take adds one under the mutex
// and returns an owner whose destructor subtracts it again, so a count follows the lifetime of the
// objects handed out.
std::mutex sharesMutex;
std::unordered_map<std::string, std::size_t> sharesByAddress;

} // namespace

std::unique_ptr<SubscriptionShare> SubscriptionShare::take(const std::string& address) {
    {
        std::lock_guard lock(sharesMutex);
        std::size_t& held = sharesByAddress[address];
        if (held >= maxPerAddress) {
            return nullptr;
        }
        ++held;
    }
    return std::unique_ptr<SubscriptionShare>(new SubscriptionShare(address));
}

std::size_t SubscriptionShare::heldBy(const std::string& address) {
    std::lock_guard lock(sharesMutex);
    const auto it = sharesByAddress.find(address);
    return it != sharesByAddress.end() ? it->second : 0;
}

SubscriptionShare::SubscriptionShare(std::string addressIn) : address(std::move(addressIn)) {}

SubscriptionShare::~SubscriptionShare() {
    std::lock_guard lock(sharesMutex);
    const auto it = sharesByAddress.find(address);
    // The entry goes with its last share, so addresses that have left take no room in the map.
    if (it != sharesByAddress.end() && --it->second == 0) {
        sharesByAddress.erase(it);
    }
}
