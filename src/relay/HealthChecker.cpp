#include "relay/HealthChecker.h"

#include <mutex>

HealthChecker& HealthChecker::instance() {
    static HealthChecker checker;
    return checker;
}

float HealthChecker::getBandwidthMbps() const {
    std::shared_lock lock(stateLock);
    return bandwidthMbps;
}

bool HealthChecker::isUpstreamOK() const {
    std::shared_lock lock(stateLock);
    return upstreamOK.load();
}
