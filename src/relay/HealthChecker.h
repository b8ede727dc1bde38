#pragma once

// The relay upstreams' health and the server's bandwidth, measured in the background for the health
// page.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

// Mean of the newest `window` samples (fewer until that many have come).
class MovingAverage {
  public:
    explicit MovingAverage(std::size_t window);
    void add(float sample);
    float average() const;

  private:
    std::vector<float> samples;
    std::size_t next = 0;
    std::size_t held = 0;
    float total = 0;
};

// The transmitted-bytes counter of the interface named exactly nic in the text of /proc/net/dev; empty
// when no line names it or its counter is missing, not a number or 0.
std::optional<int64_t> readTransmittedBytes(const std::string& procNetDev, const std::string& nic);

// The process's watcher of the relay upstream and of the outgoing bandwidth, read by the health page and
// the server summary. Owned by ServerProcess, reached through each server's ProcessServices. Runs its
// checks on a thread and io_context of its own; the counters are touched only there. stateLock guards
// the readings (written exclusively, read shared).
class HealthChecker {
  public:
    HealthChecker();
    ~HealthChecker();
    HealthChecker(const HealthChecker&) = delete;
    HealthChecker& operator=(const HealthChecker&) = delete;

    // Starts the checker's thread: the first check 3 seconds later, then every 10 seconds.
    void start();
    // Ends the thread; probes in flight are abandoned.
    void stop();

    // The averaged outgoing bandwidth in megabits per second.
    float getBandwidthMbps() const;
    // The relay-upstream verdict; true until the relay checks cross their failure threshold.
    bool isUpstreamOK() const;

    // One check of each kind, on the checker's thread.
    void runChecks();
    void checkRelayHealth();
    void sampleBandwidth();
    // One bandwidth sample from the given /proc/net/dev text, for the configured interface.
    void addBandwidthSample(const std::string& procNetDev);

    // The verdict: consecutive results against the thresholds.
    void recordSuccess();
    void recordFailure();
    void markUpstreamFailed();
    // A probe's answer: the response head's status (onConnected), or the end of the exchange with the
    // status read, 0 for none (onDisconnected).
    void onProbeHead(int statusCode);
    void onProbeEnd(int statusCode, const std::string& url);

  private:
    float bandwidthMbps = 0;
    std::atomic<bool> upstreamOK{true};
    mutable std::shared_mutex stateLock;

    uint32_t successCount = 0;
    uint32_t failureCount = 0;
    uint32_t successThreshold = 1;
    uint32_t failureThreshold = 1;

    struct Runtime;
    void armTimer(int seconds);

    std::unique_ptr<Runtime> runtime;
    MovingAverage bandwidthAverage{6};
    std::atomic<bool> stopping{false};
    bool started = false;
    int64_t previousTxBytes = 0;
    int64_t txRate = 0;
};
