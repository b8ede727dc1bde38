// The health pages: "/health" (capacity and relay-upstream verdict, summary of every mount) and
// /<mount>/health (the status of one live mount), each behind its optional health password.

#include "MountConfig.h"
#include "ServerConfig.h"
#include "http/HTTPStreamingServer.h"
#include "http/SourceSessionMap.h"
#include "StreamingException.h"
#include "logger.h"
#include "relay/HealthChecker.h"
#include "routing/HTTPSessionFactory.h"
#include "routing/StatusJSON.h"
#include "stream/HTTPSourceSession.h"

// Settles the verdict first, then sends it directly or after the password check. The status and
// reason are captured by value, while the summary body is built when the answer is sent.
void HTTPSessionFactory::handleServerHealthRequest() {
    const ServerConfig* config = getConfig();
    const int64_t limit = config->bandwidthLimitMbps.load();
    bool overCapacity = false;
    // A limit of 0 or less switches the capacity check off. With a limit of 100, exactly 100 Mbps
    // still passes and 100.5 is over capacity.
    if (limit > 0) {
        overCapacity = HealthChecker::instance().getBandwidthMbps() > static_cast<float>(limit);
    }
    const bool upstreamOK = HealthChecker::instance().isUpstreamOK();

    int status = 403;
    std::string reason = "Replication Failure";
    // Over capacity takes precedence over an upstream failure when both hold; both use status 403
    // and differ in the reason.
    if (overCapacity) {
        reason = "Over Capacity";
    } else if (upstreamOK) {
        status = 200;
        reason = "OK";
    }

    // HEAD is challenged like GET and gets the same head; the writer drops the body.
    auto self = shared_from_this();
    auto answer = guarded(self, [self, status, reason] {
        std::string body;
        try {
            body = buildServerHealthJSON(*self->server->listenerRegistry, *self->server->sourceSessions);
        } catch (const std::exception& e) {
            // A summary that cannot be built replaces the verdict with a 500 and an empty body,
            // even if the verdict was OK.
            LOG(spdlog::level::err, "Health summary failed: {}", e.what());
            self->sendStringResponse(500, "Internal Server Error", std::string(), CONTENT_TYPE_NONE, 0, {});
            return;
        }
        self->sendStringResponse(status, reason, body, CONTENT_TYPE_JSON, 0, {});
    });
    // An empty password means the page is open, so the answer goes out without a challenge.
    if (config->healthPassword.empty()) {
        answer();
        return;
    }
    checkHealthPasswordThen(config->healthPassword, answer);
}

void HTTPSessionFactory::handleMountHealthRequest() {
    const auto source = liveSourceOrNotFound();
    if (!source) {
        return;
    }
    const auto mountConfig = getConfig()->getMountConfig(request.path);
    auto self = shared_from_this();
    // The lambda holds the source, so it outlives a password check that finishes later.
    auto answer = guarded(self, [self, source] {
        nlohmann::json object = nlohmann::json::object();
        buildMountStatusJSON(object, source->mountName, source, *self->server->listenerRegistry);
        // Indents by 4 and leaves non-ASCII text unescaped. The replace handler substitutes
        // invalid UTF-8, such as in stream titles, where the default handler would throw.
        self->sendStringResponse(200, "OK", object.dump(4, ' ', false, nlohmann::json::error_handler_t::replace),
                                 CONTENT_TYPE_JSON, 0, {});
    });
    if (mountConfig->healthPassword.empty()) {
        answer();
        return;
    }
    checkHealthPasswordThen(mountConfig->healthPassword, answer);
}
