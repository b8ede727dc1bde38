// The manage API: kick, move and ad-break actions on one mount.

#include "routing/routes/ManageRoutes.h"

#include "HttpHelpers.h"
#include "JSONInput.h"
#include "MountConfig.h"
#include "ServerConfig.h"
#include "ads/AdInserter.h"
#include "http/ContentTypes.h"
#include "http/ListenerRegistry.h"
#include "http/SourceSessionMap.h"
#include "logger.h"
#include "routing/BodyBudget.h"
#include "routing/Exchange.h"
#include "routing/MultipartBody.h"
#include "routing/RouteServices.h"
#include "stream/HTTPSourceSession.h"

namespace {

using Held = std::shared_ptr<Exchange>;
using Source = std::shared_ptr<HTTPSourceSession>;

void moveListenersTo(Exchange& exchange, RouteServices& services, const std::string& mount, const std::string& dest) {
    const Source destination = services.sources().findSource(dest);
    if (!destination) {
        // Nothing can be moved to a mount without a live source.
        exchange.sendNotFound();
        return;
    }
    services.listeners().moveListeners(mount, destination);
    exchange.respond(200, "OK", std::string(), CONTENT_TYPE_NONE, 0, {});
}

void startMidroll(Exchange& exchange, RouteServices& services, const Source& source, const std::string& json) {
    if (source->isAdBreakActive()) {
        exchange.respond(500, "An ad break is already playing", "An ad break is already playing", CONTENT_TYPE_TEXT,
                         0, {});
        return;
    }
    const Request& request = exchange.currentRequest();
    // The document and its total are checked before any advert is prepared for a listener.
    std::string why;
    const auto document = parseAdsDocument(json, request.mount, &why);
    if (!document && (why == tooManyAdvertsText || why == jsonTooDeepText)) {
        exchange.setKeepAlive(false);
        exchange.respond(400, "Bad Request", why, CONTENT_TYPE_TEXT, 0, {});
        return;
    }
    const uint64_t total = document ? document->totalMs : 0;
    if (total < shortestAdBreakMs || total > longestAdBreakMs) {
        LOG(spdlog::level::info, "{}: Midroll request received but ad break duration ({} msec) out of valid range.",
            request.path, total);
        exchange.sendBadRequest();
        return;
    }
    services.startAdBreak(*document, request.mount, source);
    source->adBreakDurationMs.store(static_cast<uint32_t>(total));
    source->startAdBreak();
    exchange.respond(200, "OK", std::string(), CONTENT_TYPE_NONE, 0, {});
}

void runManageAction(const Held& self, RouteServices& services, const Source& source, const std::string& mount,
                     std::string& body) {
    self->takeFormFields(body);
    const auto& params = self->currentRequest().queryParams;
    const auto field = [&](const char* name) -> const std::string* {
        const auto it = params.find(name);
        return it != params.end() ? &it->second : nullptr;
    };
    const std::string* action = field("action");
    if (action == nullptr) {
        self->sendBadRequest();
        return;
    }
    if (*action == "kick") {
        const auto& headers = self->currentRequest().headers;
        const auto user = headers.find("username");
        LOG(spdlog::level::info, "{}: User \"{}\" is kicking existing source.", self->currentRequest().path,
            escapeLogText(user != headers.end() ? user->second : std::string()));
        source->postClose();
        self->respond(200, "OK", std::string(), CONTENT_TYPE_NONE, 0, {});
        return;
    }
    if (*action == "movelisteners") {
        const std::string* dest = field("dest");
        if (dest == nullptr) {
            self->sendBadRequest();
            return;
        }
        const std::string destination = *dest;
        if (!services.config().findMountConfig(destination)) {
            self->sendNotFound();
            return;
        }
        auto* routeServices = &services;
        decideThen(*self, AuthQuestion::source(destination, RefusalForm::AdminChallenge),
                   [self, routeServices, mount, destination] {
                       moveListenersTo(*self, *routeServices, mount, destination);
                   });
        return;
    }
    if (*action == "midroll") {
        const std::string* json = field("json");
        if (json == nullptr) {
            self->sendBadRequest();
            return;
        }
        startMidroll(*self, services, source, *json);
        return;
    }
    self->sendBadRequest();
}

} // namespace

void handleManageAPIRequest(Exchange& exchange, RouteServices& services) {
    const Request& request = exchange.currentRequest();
    const auto lengthIt = request.headers.find("content-length");
    const auto length =
        lengthIt != request.headers.end() ? parsePostContentLength(lengthIt->second) : std::nullopt;
    if (!length) {
        exchange.sendBadRequest();
        return;
    }
    // Until the body has been read, what follows on the connection is no next request: an answer given
    // before that closes the connection.
    const bool keepAliveWanted = request.keepAlive;
    exchange.setKeepAlive(false);
    const Source source =
        services.config().findMountConfig(request.mount) ? services.sources().findSource(request.mount) : nullptr;
    if (!source) {
        exchange.sendNotFound();
        return;
    }
    // No byte of the body is read before the sender has proved it may manage the mount.
    auto self = exchange.share();
    auto* routeServices = &services;
    const std::string mountName = request.mount;
    const uint64_t bodyLength = *length;
    decideThen(exchange, AuthQuestion::source(mountName, RefusalForm::AdminChallenge),
        exchange.guard([self, routeServices, source, mountName, bodyLength, keepAliveWanted] {
            self->readBody(bodyLength, [self, routeServices, source, mountName,
                                        keepAliveWanted](const std::shared_ptr<ReservedBody>& body) {
                self->setKeepAlive(keepAliveWanted);
                runManageAction(self, *routeServices, source, mountName, body->bytes);
            });
        }));
}
