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
#include "routing/RequestClassifier.h"
#include "routing/RouteServices.h"
#include "stream/HTTPSourceSession.h"

namespace {

using HeldExchange = std::shared_ptr<Exchange>;
using Source = std::shared_ptr<HTTPSourceSession>;

// Runs after the sender has been checked for both mounts. The live source of the destination is
// looked up only now, since it may have come or gone while that second check was pending.
void moveListenersTo(Exchange& exchange, RouteServices& services, const std::string& mount, const std::string& dest) {
    const Source destination = services.sources().findSource(dest);
    if (!destination) {
        // Nothing can be moved to a mount without a live source.
        exchange.reply(Reply::notFound());
        return;
    }
    services.listeners().moveListeners(mount, destination);
    exchange.reply(Reply::bare(200, "OK"));
}

// Everything that can refuse the break is checked before startAdBreak is called on the services,
// so a refused request leaves the source and its listeners as they were.
void startMidroll(Exchange& exchange, RouteServices& services, const Source& source, const std::string& json) {
    // Tested first, so a second request cannot overwrite the duration of the break that is
    // playing.
    if (source->isAdBreakActive()) {
        exchange.reply(Reply::withBody(500, "An ad break is already playing",
                                       "An ad break is already playing", CONTENT_TYPE_TEXT));
        return;
    }
    const Request& request = exchange.currentRequest();
    // The document and its total are checked before any advert is prepared for a listener.
    std::string why;
    const auto document = parseAdsDocument(json, request.mount, &why);
    if (!document && (why == tooManyAdvertsText || why == jsonTooDeepText)) {
        exchange.currentRequest().keepAlive = false;
        exchange.reply(Reply::withBody(400, "Bad Request", why, CONTENT_TYPE_TEXT));
        return;
    }
    // Only the two failures above are explained to the sender. A document that failed for another
    // reason counts as 0 ms and is refused by the range check, which works as long as
    // shortestAdBreakMs is above 0; the document is dereferenced right after it.
    const uint64_t total = document ? document->totalMs : 0;
    if (total < shortestAdBreakMs || total > longestAdBreakMs) {
        LOG(spdlog::level::info, "{}: Midroll request received but ad break duration ({} msec) out of valid range.",
            request.path, total);
        exchange.reply(Reply::badRequest());
        return;
    }
    services.startAdBreak(*document, request.mount, source);
    // Stored before the break starts, so the source knows its length from the first moment. The
    // range check above bounds the total before it is narrowed to 32 bits.
    source->adBreakDurationMs.store(static_cast<uint32_t>(total));
    source->startAdBreak();
    exchange.reply(Reply::bare(200, "OK"));
}

void runManageAction(const HeldExchange& self, RouteServices& services, const Source& source, const std::string& mount,
                     std::string& body) {
    // Comes before the lookups, because the form's fields are then read from queryParams.
    takeFormFields(self->currentRequest(), body);
    const auto& params = self->currentRequest().queryParams;
    // Returns a pointer into the request's map, so a field that is absent (null) differs from one
    // that is present but empty. The pointer holds only while that entry stays in the map.
    const auto field = [&](const char* name) -> const std::string* {
        const auto it = params.find(name);
        return it != params.end() ? &it->second : nullptr;
    };
    const std::string* action = field("action");
    if (action == nullptr) {
        self->reply(Reply::badRequest());
        return;
    }
    if (*action == "kick") {
        const auto& headers = self->currentRequest().headers;
        // The name serves the log line alone; without the header an empty name is logged.
        const auto user = headers.find("username");
        LOG(spdlog::level::info, "{}: User \"{}\" is kicking existing source.", self->currentRequest().path,
            escapeLogText(user != headers.end() ? user->second : std::string()));
        source->postClose();
        self->reply(Reply::bare(200, "OK"));
        return;
    }
    if (*action == "movelisteners") {
        const std::string* dest = field("dest");
        if (dest == nullptr) {
            self->reply(Reply::badRequest());
            return;
        }
        // Copied because the closure below may run after this function and its pointer into the
        // map are gone.
        const std::string destination = *dest;
        if (!services.config().findMountConfig(destination)) {
            self->reply(Reply::notFound());
            return;
        }
        auto* routeServices = &services;
        // The sender has proved itself for the mount in the URL. Moving listeners touches a second
        // mount, so the same proof is asked for the destination too.
        decideThen(*self, AuthQuestion::source(destination, RefusalForm::AdminChallenge),
                   [self, routeServices, mount, destination] {
                       moveListenersTo(*self, *routeServices, mount, destination);
                   });
        return;
    }
    if (*action == "midroll") {
        const std::string* json = field("json");
        if (json == nullptr) {
            self->reply(Reply::badRequest());
            return;
        }
        startMidroll(*self, services, source, *json);
        return;
    }
    // An unknown action ends here. The names are compared exactly, so "Kick" is refused as well.
    self->reply(Reply::badRequest());
}

} // namespace

// Works in stages: the length, the live source, the sender's right to manage the mount, the body,
// and last the action. Each stage can end the request, and the later ones run in callbacks that
// keep the exchange and the source alive.
void handleManageAPIRequest(Exchange& exchange, RouteServices& services) {
    const Request& request = exchange.currentRequest();
    const auto lengthIt = request.headers.find("content-length");
    const auto length =
        lengthIt != request.headers.end() ? parsePostContentLength(lengthIt->second) : std::nullopt;
    // The body is read by its byte count, so a length that is missing or cannot be parsed leaves
    // nothing to go on.
    if (!length) {
        exchange.reply(Reply::badRequest());
        return;
    }
    // Until the body has been read, what follows on the connection is no next request: an answer given
    // before that closes the connection.
    const bool keepAliveWanted = request.keepAlive;
    exchange.currentRequest().keepAlive = false;
    // A mount that is not configured and one without a live source both end as null and get the
    // same 404.
    const Source source =
        services.config().findMountConfig(request.mount) ? services.sources().findSource(request.mount) : nullptr;
    if (!source) {
        exchange.reply(Reply::notFound());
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
                       // The body has been consumed, so the next bytes on the connection are a new
                       // request and the client's own keep-alive wish can count again.
                       self->currentRequest().keepAlive = keepAliveWanted;
                       runManageAction(self, *routeServices, source, mountName, body->bytes);
                   });
               }));
}
