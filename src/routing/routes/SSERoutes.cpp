// The start of a metadata subscription (Server-Sent Events), which takes the connection over.

#include "routing/routes/SSERoutes.h"

#include "ServerConfig.h"
#include "http/ContentTypes.h"
#include "http/SourceSessionMap.h"
#include "listener/HTTPSSEMetadataSession.h"
#include "listener/MetadataSubscriberLobby.h"
#include "listener/SubscriptionShare.h"
#include "routing/Exchange.h"
#include "routing/RouteServices.h"
#include "stream/HTTPSourceSession.h"

void handleSSEMetadataRequest(Exchange& exchange, RouteServices& services) {
    const Request& request = exchange.currentRequest();
    auto source = services.sources().findSource(request.path);
    const auto accept = request.headers.find("accept");
    const bool eventStream =
        accept != request.headers.end() && accept->second.find("text/event-stream") != std::string::npos;
    const std::string mount = request.path;
    // Without a source only an event stream waits, and only on a mount that is configured or had a source
    // lately; a one-off JSON answer has nothing to tell.
    if (!source) {
        const bool configured = services.config().findMountConfig(mount) != nullptr;
        if (!eventStream || !services.subscriberLobby().canWait(mount, configured)) {
            exchange.reply(Reply::notFound());
            return;
        }
    }
    // One address holding every descriptor with idle subscriptions would shut all other listeners out.
    auto share = SubscriptionShare::take(exchange.connectionFacts().peerAddress);
    if (!share) {
        exchange.reply(Reply::withBody(429, "Too Many Requests",
                                       "Too many metadata subscriptions from this address", CONTENT_TYPE_TEXT)
                           .header("Retry-After", "45"));
        return;
    }
    auto subscriber = services.makeMetadataSubscriber(exchange.takeConnection(), source);
    subscriber->keepAddressShare(std::move(share));
    if (source) {
        source->addMetadataSubscriber(subscriber);
    } else {
        services.subscriberLobby().wait(mount, subscriber);
        // A source that arrived since the look-up has already taken the lobby's subscribers: it takes this
        // one.
        if (auto arrived = services.sources().findSource(mount)) {
            services.subscriberLobby().adopt(arrived);
        }
    }
    subscriber->start();
}
