#pragma once

// Failed logins per client address: after `loginFailureLimit` refused credential checks within one
// window of `loginFailureWindow`, the address is locked out until that window ends. Windows start at an
// address's first failure; a success changes no count. The table holds at most a fixed number of
// addresses (expired windows go first, then the oldest), so clients from many addresses cannot grow it.
// One process-wide instance serves every worker; a mutex guards it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

constexpr int loginFailureLimit = 10;
constexpr std::chrono::seconds loginFailureWindow{60};
constexpr std::size_t loginLimiterEntryLimit = 8192;

class LoginLimiter {
public:
    using Clock = std::chrono::steady_clock;

    explicit LoginLimiter(std::size_t maxEntries = loginLimiterEntryLimit);

    // Whole seconds until the address's window ends when it is locked out (at least 1), else 0.
    int64_t lockedFor(const std::string& address, Clock::time_point now);
    // Counts one refused check; true when this failure is the one that locks the address out.
    bool recordFailure(const std::string& address, Clock::time_point now);

    std::size_t size() const;

    static LoginLimiter& instance();

private:
    struct Entry {
        Clock::time_point windowStart;
        int failures = 0;
    };

    void dropExpired(Clock::time_point now);

    mutable std::mutex mutex;
    const std::size_t maxEntries;
    std::unordered_map<std::string, Entry> entries;
    // Addresses by window start, oldest first: a window only ever starts now, so new ones go last.
    std::list<std::string> byStart;
};
