// The health pages, for load balancers and monitoring.

#include "routing/routes/HealthRoutes.h"

#include <nlohmann/json.hpp>

#include "MountConfig.h"
#include "ServerConfig.h"
#include "http/ContentTypes.h"
#include "http/SourceSessionMap.h"
#include "logger.h"
#include "routing/Exchange.h"
#include "routing/RouteServices.h"
#include "routing/StatusJSON.h"
#include "stream/HTTPSourceSession.h"

// The verdict is settled here from one set of readings, while the page is built later by the
// answer closure, after any password check. Status and reason therefore describe the moment the
// request was handled, and the JSON body takes fresh readings of its own.
void handleServerHealthRequest(Exchange& exchange, RouteServices& services) {
    const ServerConfig& config = services.config();
    const int64_t limit = config.bandwidthLimitMbps.load();
    const HealthReadings readings = services.healthReadings();
    // A limit of 0 or less switches the capacity check off, and usage equal to the limit still
    // passes: with a limit of 100, a reading of 100.0 is within it and 100.5 is over.
    const bool overCapacity = limit > 0 && readings.bandwidthMbps > static_cast<float>(limit);

    // Refusal is the starting value, so a reading has to earn the 200. Capacity is tested first
    // and hides an upstream failure when both apply.
    int status = 403;
    std::string reason = "Replication Failure";
    if (overCapacity) {
        reason = "Over Capacity";
    } else if (readings.upstreamOK) {
        status = 200;
        reason = "OK";
    }

    // HEAD is challenged like GET and gets the same head; the writer drops the body.
    auto self = exchange.share();
    auto* routeServices = &services;
    // self keeps the exchange alive until the password is decided; routeServices is a plain
    // pointer, so the services must outlive the request.
    auto answer = exchange.guard([self, routeServices, status, reason] {
        std::string body;
        try {
            body = buildServerHealthJSON(routeServices->listeners(), routeServices->sources(),
                                         routeServices->healthReadings());
        } catch (const std::exception& e) {
            LOG(spdlog::level::err, "Health summary failed: {}", e.what());
            self->reply(Reply::internalServerError());
            return;
        }
        self->reply(Reply::withBody(status, reason, body, CONTENT_TYPE_JSON));
    });
    if (config.healthPassword.empty()) {
        answer();
        return;
    }
    decideThen(exchange, AuthQuestion::health(config.healthPassword), answer);
}

void handleMountHealthRequest(Exchange& exchange, RouteServices& services) {
    const std::string& path = exchange.currentRequest().path;
    const auto source = services.sources().findSource(path);
    if (!source) {
        exchange.reply(Reply::notFound());
        return;
    }
    const auto mountConfig = services.config().getMountConfig(path);
    auto self = exchange.share();
    auto* routeServices = &services;
    // Holding the source here lets the page be built even if the mount loses it during the
    // password check.
    auto answer = exchange.guard([self, routeServices, source] {
        nlohmann::json object = nlohmann::json::object();
        buildMountStatusJSON(object, source->mountName, source, routeServices->listeners());
        // With the replace handler, invalid UTF-8 in a title becomes a replacement character; the
        // default handler would throw from dump.
        self->reply(Reply::ok(object.dump(4, ' ', false, nlohmann::json::error_handler_t::replace),
                              CONTENT_TYPE_JSON));
    });
    if (mountConfig->healthPassword.empty()) {
        answer();
        return;
    }
    decideThen(exchange, AuthQuestion::health(mountConfig->healthPassword), answer);
}
