// The table of failed logins per client address, bounded in size.

#include "routing/LoginLimiter.h"

// Counts failed logins per address in a map, beside a list of the same addresses in order of
// window start. recordFailure clears expired windows, makes room if needed and counts; lockedFor
// changes nothing, so it treats an expired entry as unlocked itself. The public methods take the
// mutex, and map and list change together under it.
LoginLimiter::LoginLimiter(std::size_t maxEntries) : maxEntries(maxEntries == 0 ? 1 : maxEntries) {}

LoginLimiter& LoginLimiter::instance() {
    static LoginLimiter limiter;
    return limiter;
}

// Runs with the mutex already held. It stops at the first open window, as those behind it are in
// start order.
void LoginLimiter::dropExpired(Clock::time_point now) {
    while (!byStart.empty()) {
        const auto it = entries.find(byStart.front());
        if (it != entries.end() && now < it->second.windowStart + loginFailureWindow) {
            return;
        }
        if (it != entries.end()) {
            entries.erase(it);
        }
        byStart.pop_front();
    }
}

int64_t LoginLimiter::lockedFor(const std::string& address, Clock::time_point now) {
    std::lock_guard lock(mutex);
    const auto it = entries.find(address);
    if (it == entries.end() || it->second.failures < loginFailureLimit) {
        return 0;
    }
    const auto left = it->second.windowStart + loginFailureWindow - now;
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    // Rounded up, so that a client that waits as told finds its window over.
    return std::chrono::ceil<std::chrono::seconds>(left).count();
}

bool LoginLimiter::recordFailure(const std::string& address, Clock::time_point now) {
    std::lock_guard lock(mutex);
    dropExpired(now);
    auto it = entries.find(address);
    if (it == entries.end()) {
        if (entries.size() >= maxEntries) {
            entries.erase(byStart.front());
            byStart.pop_front();
        }
        byStart.push_back(address);
        it = entries.emplace(address, Entry{now, 0}).first;
    }
    ++it->second.failures;
    // Equality makes this true once per window: the tenth failure returns true, an eleventh false.
    return it->second.failures == loginFailureLimit;
}

std::size_t LoginLimiter::size() const {
    std::lock_guard lock(mutex);
    return entries.size();
}
