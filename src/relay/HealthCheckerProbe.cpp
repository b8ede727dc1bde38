// The relay-upstream probe of the health checker: one GET of the configured URL per check, judged by
// its status and then stopped.

#include <map>
#include <memory>
#include <string>

#include "ServerConfig.h"
#include "client/HTTPClient.h"
#include "HttpHelpers.h"
#include "relay/HealthChecker.h"
#include "relay/HealthCheckerRuntime.h"

void HealthChecker::checkRelayHealth() {
    const ServerConfig* config = getConfig();
    const std::string url = config->rrHealthUrl;
    const std::string password = config->rrHealthPassword;
    successThreshold = config->successThreshold;
    failureThreshold = config->failureThreshold;
    if (url.empty()) {
        upstreamOK.exchange(true);
        return;
    }
    auto headers = std::make_shared<std::map<std::string, std::string>>();
    if (!password.empty()) {
        (*headers)["Authorization"] = "Basic " + base64Encode(":" + password);
    }
    Runtime* rt = runtime.get();
    auto probe = std::make_shared<HTTPClient>(rt->ioContext, rt->strand, rt->sslContext, nullptr);
    // Each callback holds the probe; the verdict drops the callbacks and ends the connection, so an
    // upstream with an endless body keeps nothing open.
    std::weak_ptr<HTTPClient> weakProbe = probe;
    const auto finish = [weakProbe] {
        if (const auto client = weakProbe.lock()) {
            client->clearCallbacks();
            client->stop({});
        }
    };
    probe->openURL(
        url, rt->bindEndpoint, headers,
        [this, probe, finish] {
            onProbeHead(probe->statusCode);
            finish();
        },
        [](const std::string&, std::shared_ptr<SourceMetadataMap>, int) {},
        [this, probe, url, finish](const boost::system::error_code&, const std::string&) {
            onProbeEnd(probe->statusCode, url);
            finish();
        },
        [](const char*, int) {});
}
