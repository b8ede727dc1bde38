// Source admission: an encoder's SOURCE or PUT becomes the mount's source session, or hands its connection
// to the session that the mount's listeners are still attached to.

#include "routing/routes/SourceRoutes.h"

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/algorithm/string/trim.hpp>

#include "http/ContentTypes.h"
#include "http/ListenerRegistry.h"
#include "http/SourceSessionMap.h"
#include "logger.h"
#include "routing/Exchange.h"
#include "routing/RouteServices.h"
#include "stream/HTTPSourceSession.h"

void handleSourceConnection(Exchange& exchange, RouteServices& services) {
    const std::string mountName = exchange.currentRequest().path;
    auto self = exchange.share();
    auto* routeServices = &services;
    decideThen(exchange, AuthQuestion::source(mountName, RefusalForm::WebhookStatus),
               [self, routeServices, mountName] { admitSource(*self, *routeServices, mountName); });
}

namespace {

// Gives the connection back for a refusal, with the request as the session read it.
void refuseInUse(Exchange& exchange, const std::shared_ptr<HTTPSourceSession>& session) {
    exchange.restoreConnection(HandedOverConnection{
        std::move(session->socket), std::move(session->request), session->remoteAddress, {}});
    sendMountpointInUse(exchange);
}

} // namespace

void admitSource(Exchange& exchange, RouteServices& services, const std::string& mountName) {
    if (exchange.isClosed()) {
        return;
    }
    const auto& headers = exchange.currentRequest().headers;
    const auto kick = headers.find("ice-kick");
    const bool kicking = kick != headers.end() && boost::algorithm::trim_copy(kick->second) == "1";
    const auto userIt = headers.find("username");
    const std::string user = userIt != headers.end() ? userIt->second : std::string();

    // A refusal below takes the connection back and answers with this request's line and path.
    HandedOverConnection connection = exchange.takeConnection();
    // The early audio: whatever arrived behind the request head.
    auto earlyAudio = std::make_shared<std::vector<uint8_t>>(std::move(connection.bytesAhead));
    auto session = services.makeSourceSession(std::move(connection));
    // A connection that is already gone is dropped here, before anything is registered for it.
    if (!session->takePeerAddress()) {
        LOG(spdlog::level::info, "{}: Encoder left before it was answered", mountName);
        session->discardConnection();
        return;
    }

    // Every path below registers at most one session, with one check-and-insert of the map: a new source
    // when the mount is free, the session its listeners still hold when an encoder comes back, or nothing
    // when a live source is kicked (it stays registered while it adopts the connection on its own strand).
    std::shared_ptr<HTTPSourceSession> adopter;
    for (int attempt = 0; attempt < 3 && !adopter; ++attempt) {
        auto attached = services.listeners().getAttachedSource(mountName);
        if (attached && attached->mountName != mountName) {
            attached.reset();
        }
        const auto candidate = attached ? attached : session;
        if (services.sources().setSourceIfAbsent(mountName, candidate)) {
            if (candidate == session) {
                session->parseSourceHeaders();
                session->processAudio(earlyAudio->data(), earlyAudio->size());
                session->start();
                if (!session->closed) {
                    services.reclaimFallbackListeners(mountName, session);
                }
                return;
            }
            adopter = attached;
            break;
        }
        if (!kicking) {
            refuseInUse(exchange, session);
            return;
        }
        // Without a live source (it left in the meantime) the free mount is tried again.
        adopter = services.sources().findSource(mountName);
        if (adopter) {
            LOG(spdlog::level::info, "{}: User \"{}\" is kicking existing source.", mountName,
                escapeLogText(user));
        }
    }
    if (!adopter) {
        refuseInUse(exchange, session);
        return;
    }
    // From here on the connection belongs to the adopting session.
    adopter->reconnect(session, [adopter, earlyAudio] { adopter->processAudio(earlyAudio->data(), earlyAudio->size()); });
}

void sendMountpointInUse(Exchange& exchange) {
    exchange.reply(Reply::bare(403, "Mountpoint in use").header("ice-caps", "kick"));
}
