#pragma once

#include <atomic>
#include <shared_mutex>

// The process-wide watcher of the relay upstream and of the outgoing bandwidth, read by the health
// page and the server summary. Created on first use and kept until the process ends; stateLock guards
// the readings (written exclusively, read shared).
class HealthChecker {
  public:
    static HealthChecker& instance();

    HealthChecker(const HealthChecker&) = delete;
    HealthChecker& operator=(const HealthChecker&) = delete;

    // The averaged outgoing bandwidth in megabits per second.
    float getBandwidthMbps() const;
    // The relay-upstream verdict; true until the relay checks cross their failure threshold.
    bool isUpstreamOK() const;

    float bandwidthMbps = 0;
    std::atomic<bool> upstreamOK{true};
    mutable std::shared_mutex stateLock;

  private:
    HealthChecker() = default;
};
