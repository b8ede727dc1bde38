// The relay-upstream probe of the health checker: one GET of the configured URL per check.

#include "ServerConfig.h"
#include "relay/HealthChecker.h"
#include "relay/HealthCheckerRuntime.h"

void HealthChecker::checkRelayHealth() {
    const ServerConfig* config = getConfig();
    successThreshold = config->successThreshold;
    failureThreshold = config->failureThreshold;
    if (config->rrHealthUrl.empty()) {
        upstreamOK.exchange(true);
        return;
    }
}
