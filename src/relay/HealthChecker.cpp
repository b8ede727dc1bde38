// The process-wide health checker: upstream probes, outgoing bandwidth from /proc/net/dev, and the
// verdicts the health pages read.

#include "relay/HealthChecker.h"

#include <charconv>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ServerConfig.h"
#include "logger.h"
#include "relay/HealthCheckerRuntime.h"

// Watches a relay upstream and one network interface on a single background thread. start() arms a
// timer and runs the io_context; each timer expiry calls runChecks(), then arms the next wait.
// Probe results come back through onProbeHead or onProbeEnd, which feed runs of successes and
// failures that flip upstreamOK at the thresholds. Bandwidth comes from the difference between
// successive transmit counters, smoothed by the moving average and published under stateLock for
// readers on other threads.
MovingAverage::MovingAverage(std::size_t window) : samples(window == 0 ? 1 : window, 0.0F) {}

void MovingAverage::add(float sample) {
    // Once the window is full, the slot at next holds the oldest sample, so it leaves the total
    // before being overwritten. With a window of 3 holding 10, 20 and 30, adding 40 turns the
    // total from 60 into 90 and the average into 30.
    if (held == samples.size()) {
        total -= samples[next];
    } else {
        ++held;
    }
    samples[next] = sample;
    total += sample;
    // The constructor raises a window of 0 to 1, so this never divides by zero.
    next = (next + 1) % samples.size();
}

float MovingAverage::average() const { return held == 0 ? 0.0F : total / static_cast<float>(held); }

std::optional<int64_t> readTransmittedBytes(const std::string& procNetDev, const std::string& nic) {
    std::optional<int64_t> counter;
    std::istringstream lines(procNetDev);
    std::string line;
    while (std::getline(lines, line)) {
        // "  name: rx-bytes rx-packets ... tx-bytes ..."; a large counter may touch the colon.
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        const std::size_t labelStart = line.find_first_not_of(" \t");
        // The whole label must match: "eth0" does not pick up "eth01" or "veth0".
        if (labelStart >= colon || line.substr(labelStart, colon - labelStart) != nic) {
            continue;
        }
        std::istringstream fields(line.substr(colon + 1));
        std::vector<std::string> values;
        for (std::string value; fields >> value;) {
            values.push_back(value);
        }
        // Eight receive counters, then the transmitted bytes.
        if (values.size() < 10) {
            // The last line naming the interface decides: a malformed one also discards a counter
            // found earlier.
            counter.reset();
            continue;
        }
        int64_t bytes = 0;
        const std::string& text = values[8];
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bytes);
        // Requiring the parse to end at the text's end rejects values such as "12x"; a number
        // beyond int64_t fails with an error.
        if (error != std::errc() || end != text.data() + text.size() || bytes == 0) {
            counter.reset();
            continue;
        }
        counter = bytes;
    }
    return counter;
}

HealthChecker::Runtime::Runtime()
    : sslContext(std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client)) {
    sslContext->set_verify_mode(boost::asio::ssl::verify_peer | boost::asio::ssl::verify_fail_if_no_peer_cert);
    sslContext->set_options(boost::asio::ssl::context::default_workarounds);
    // Throws a system error naming set_default_verify_paths when the system's paths cannot be loaded.
    sslContext->set_default_verify_paths();
}

HealthChecker::HealthChecker() : runtime(std::make_unique<Runtime>()) {}

HealthChecker::~HealthChecker() {
    // The thread must be joined before runtime is destroyed, as destroying a joinable std::thread
    // terminates the process.
    if (!stopping.load()) {
        stop();
    }
}

void HealthChecker::start() {
    if (started) {
        return;
    }
    started = true;
    Runtime* rt = runtime.get();
    // Armed before the thread starts, because run() returns at once when the context has no work.
    armTimer(3);
    rt->thread = std::thread([rt] { rt->ioContext.run(); });
}

void HealthChecker::stop() {
    if (stopping.exchange(true)) {
        return;
    }
    Runtime* rt = runtime.get();
    // The timer belongs to the checker's thread: cancel it there, then let the context end.
    boost::asio::post(rt->ioContext, [rt] { rt->checkTimer.cancel(); });
    rt->ioContext.stop();
    // Not joinable if start() never ran. The join waits for a handler in progress, so stop() must
    // not be called from the checker's own thread.
    if (rt->thread.joinable()) {
        rt->thread.join();
    }
}

void HealthChecker::armTimer(int seconds) {
    Runtime* rt = runtime.get();
    rt->checkTimer.expires_after(std::chrono::seconds(seconds));
    rt->checkTimer.async_wait([this](const boost::system::error_code&) {
        if (stopping.load()) {
            return;
        }
        // A wait that was cancelled before its expiry skips the checks and only arms the next one.
        if (std::chrono::steady_clock::now() >= runtime->checkTimer.expiry()) {
            runChecks();
        }
        // Armed after the checks return, so their running time adds to the 10 seconds.
        armTimer(10);
    });
}

float HealthChecker::getBandwidthMbps() const {
    std::shared_lock lock(stateLock);
    return bandwidthMbps;
}

bool HealthChecker::isUpstreamOK() const {
    std::shared_lock lock(stateLock);
    return upstreamOK.load();
}

void HealthChecker::runChecks() {
    checkRelayHealth();
    sampleBandwidth();
}

void HealthChecker::recordSuccess() {
    // Only unbroken runs count: with a failure threshold of 3, two failures, a success and two
    // more failures leave the verdict unchanged.
    failureCount = 0;
    ++successCount;
    if (successCount >= successThreshold && !upstreamOK.load()) {
        LOG(spdlog::level::err, "Relay health checks exceeded success threshold of {}, marking upstream as OK.",
            successThreshold);
        upstreamOK.exchange(true);
    }
}

void HealthChecker::recordFailure() {
    successCount = 0;
    ++failureCount;
    if (failureCount >= failureThreshold) {
        markUpstreamFailed();
    }
}

void HealthChecker::markUpstreamFailed() {
    // Logs only on the change of verdict, not on each further failure.
    if (upstreamOK.load()) {
        LOG(spdlog::level::err, "Relay health checks exceeded failure threshold of {}, marking upstream as FAILED.",
            failureThreshold);
        upstreamOK.exchange(false);
    }
}

void HealthChecker::onProbeHead(int statusCode) {
    // Redirect statuses count as success too.
    if (statusCode >= 0 && statusCode < 400) {
        if (!upstreamOK.load()) {
            LOG(spdlog::level::err, "Relay health check succeeded ({}/{}) - HTTP response code: {}", successCount,
                successThreshold, statusCode);
        }
        recordSuccess();
        return;
    }
    // The count logged is the one before this result, so the first failure against a threshold of
    // 3 reads 0/3.
    LOG(spdlog::level::err, "Relay health check failed ({}/{}) - HTTP response code: {}", failureCount,
        failureThreshold, statusCode);
    recordFailure();
}

void HealthChecker::onProbeEnd(int statusCode, const std::string& url) {
    if (statusCode == 0) {
        LOG(spdlog::level::err, "Relay health check failed ({}/{}) - No response from {}", failureCount,
            failureThreshold, url);
        recordFailure();
        return;
    }
    // Adds nothing to successCount; onProbeHead does that.
    if (statusCode >= 200 && statusCode < 400) {
        return;
    }
    LOG(spdlog::level::err, "Relay health check failed ({}/{}) - HTTP response code: {} from {}", failureCount,
        failureThreshold, statusCode, url);
    if (statusCode >= 400) {
        recordFailure();
    }
}

void HealthChecker::sampleBandwidth() {
    std::ifstream file("/proc/net/dev");
    std::stringstream contents;
    // If the file cannot be opened, the empty text goes on and is handled as an unreadable
    // counter.
    if (file) {
        contents << file.rdbuf();
    }
    addBandwidthSample(contents.str());
}

void HealthChecker::addBandwidthSample(const std::string& procNetDev) {
    const std::string nic = getConfig()->healthCheckerNic;
    if (nic.empty()) {
        return;
    }
    int64_t sample = txRate;
    if (const auto bytes = readTransmittedBytes(procNetDev, nic)) {
        // Zero means no baseline, so the first reading only sets one and the previous rate is used
        // again.
        if (previousTxBytes > 0) {
            // The nominal period of the checks, not the measured one.
            txRate = (*bytes - previousTxBytes) / 10;
        }
        sample = txRate;
        previousTxBytes = *bytes;
    } else {
        LOG(spdlog::level::warn, "Health checker: Unable to read bandwidth (bytes transmitted)");
        // Dropping the baseline keeps the next good reading from spreading several periods' bytes
        // over one.
        previousTxBytes = 0;
    }
    bandwidthAverage.add(static_cast<float>(sample));
    std::unique_lock lock(stateLock);
    // The factor is 8 / 1048576, bytes to bits and then to units of 2^20: a counter that grows by
    // 13107200 gives 1310720 bytes per second, which reads as 10.
    bandwidthMbps = bandwidthAverage.average() * 7.62939453125e-06F;
}
