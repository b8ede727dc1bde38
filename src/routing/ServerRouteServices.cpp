// The route services of one accepting server.

#include "routing/ServerRouteServices.h"

#include "ServerConfig.h"
#include "ads/AdInserter.h"
#include "client/BeastHTTPFactory.h"
#include "hls/HLSListenerSession.h"
#include "http/HTTPStreamingServer.h"
#include "http/ListenerRegistry.h"
#include "http/SourceSessionMap.h"
#include "listener/HTTPListenerSession.h"
#include "listener/HTTPSSEMetadataSession.h"
#include "listener/MetadataSubscriberLobby.h"
#include "relay/HTTPRelaySession.h"
#include "relay/HealthChecker.h"
#include "routing/Exchange.h"
#include "stream/HTTPSourceSession.h"
#include "stream/AudioFileSourceSession2.h"
#include "stream/MountSources.h"
#include "stream/SourceMetadata.h"

const ServerConfig& ServerRouteServices::config() {
    return *getConfig();
}

// The map belongs to the server, and the reference is good only while the server lives. The same
// goes for the registry returned by listeners().
SourceSessionMap& ServerRouteServices::sources() {
    return *server.sourceSessions;
}

ListenerRegistry& ServerRouteServices::listeners() {
    return *server.listenerRegistry;
}

AnsweringServer ServerRouteServices::answeringServer() {
    return answeringServerOf(server);
}

HealthReadings ServerRouteServices::healthReadings() {
    const HealthChecker* checker = server.health();
    // With no health checker the readings are those of a value-initialised HealthReadings. The two
    // values below are matched by position, bandwidth first and then the upstream flag, so the
    // order of the struct's fields matters here.
    if (checker == nullptr) {
        return {};
    }
    return {checker->getBandwidthMbps(), checker->isUpstreamOK()};
}

// Ids come from one generator for the whole process, so servers on different listen sockets draw
// from the same source.
uint64_t ServerRouteServices::nextListenerId() {
    return ListenerIdGenerator::instance().next();
}

MetadataSubscriberLobby& ServerRouteServices::subscriberLobby() {
    return MetadataSubscriberLobby::instance();
}

// ---- Outgoing requests

void ServerRouteServices::fetchFromOrigin(boost::asio::io_context::strand& strand, const std::string& url,
                                          const std::shared_ptr<CachingProxy::Headers>& headers,
                                          OriginCallbacks callbacks) {
    CachingProxy* given = server.originCache();
    // A cache given to the server takes precedence; without one the requests share the
    // process-wide instance.
    CachingProxy& cache = given != nullptr ? *given : CachingProxy::instance();
    // The callbacks are matched by position. onDownloaded and onCached have the same type, so
    // swapping them would still compile and would confuse a finished fetch with a cache hit.
    cache.httpGet(server.ioContext, strand, server.clientTLSContext, url, headers, std::move(callbacks.onHeaders),
                  std::move(callbacks.onDownloaded), std::move(callbacks.onError), std::move(callbacks.onData),
                  std::move(callbacks.onCached), std::move(callbacks.transform), std::move(callbacks.acceptType));
}

std::shared_ptr<BeastHTTPFactory> ServerRouteServices::oneShotClient(boost::asio::io_context::strand& strand) {
    return std::make_shared<BeastHTTPFactory>(server.ioContext, strand, server.clientTLSContext);
}

void ServerRouteServices::findActivePlaylist(const std::shared_ptr<HTTPRelaySession>& relay,
                                             std::function<void(const std::string&)> onURL,
                                             std::function<void(int status)> onFail) {
    // The relay's state is read on the relay's own strand, so the work is posted there and does
    // not run inside this call. The lambda holds the relay and the TLS context by shared pointer,
    // which keeps both alive until it runs. The callbacks run on that strand too, not on the
    // caller's: a route has to get back to its own strand before it touches its connection.
    boost::asio::post(*relay->strand, [relay, onURL = std::move(onURL), onFail = std::move(onFail),
                                       tlsContext = server.clientTLSContext] {
        relay->getActiveHLSRelayURL(tlsContext, onURL, onFail);
    });
}

// Nothing of the requesting connection is passed on: the break works on the server's strand, so it
// is not tied to the request that delivered the document.
void ServerRouteServices::startAdBreak(const AdsDocument& document, const std::string& mount,
                                       const std::shared_ptr<HTTPSourceSession>& source) {
    startAdPod(document, server.strand, server.listenerRegistry, server.clientTLSContext, server.adverts(), mount,
               source);
}

// ---- Source admission

std::shared_ptr<HTTPSourceSession> ServerRouteServices::makeSourceSession(HandedOverConnection&& connection) {
    // The socket, the request and the address are moved out, so the caller must not use connection
    // afterwards. The session is neither registered nor started here.
    return std::make_shared<HTTPSourceSession>(std::move(connection.socket), &server, std::move(connection.request),
                                               std::move(connection.clientAddress));
}

void ServerRouteServices::reclaimFallbackListeners(const std::string& mount,
                                                   const std::shared_ptr<HTTPSourceSession>& source) {
    MountSources(server).reclaimFallbackListeners(mount, source);
}

// ---- Listener admission, metadata subscriptions, HLS playlists

bool ServerRouteServices::startRelay(const std::string& url, const std::string& mount, const std::string& requestLine,
                                     std::function<void()> onAudio, std::function<void()> onGiveUp) {
    // The relay is built before it is known whether the mount is free. If it is not, this object
    // is dropped unstarted, its callbacks with it, so on false the caller has to go on without
    // waiting for onAudio or onGiveUp.
    auto relay = std::make_shared<HTTPRelaySession>(server.ioContext, &server, url, mount, requestLine,
                                                    std::move(onAudio), std::move(onGiveUp));
    // Check and registration are a single call, so of two requests that try to start "/jazz" at
    // the same moment one gets true and the other false, and only one relay connects.
    if (!server.sourceSessions->setSourceIfAbsent(mount, relay)) {
        return false;
    }
    // The order matters: the relay is already the mount's source when the parked listeners are
    // moved to it, and it starts last, so they are attached before it can deliver audio.
    MountSources(server).reclaimFallbackListeners(mount, relay);
    relay->start();
    return true;
}

bool ServerRouteServices::startFileSource(const std::string& mount, std::function<void()> onStarted,
                                          std::function<void()> onFailed) {
    return AudioFileSourceSession2::startForMount(mount, &server, std::move(onStarted), std::move(onFailed));
}

void ServerRouteServices::startListener(HandedOverConnection connection, std::shared_ptr<HTTPSourceSession> source,
                                        unsigned long icyMetadata, bool headOnly, StartMode startMode) {
    auto listener = std::make_shared<HTTPListenerSession>(std::move(connection.socket), server.ioContext,
                                                          server.strand, &server, std::move(source), icyMetadata,
                                                          headOnly, std::move(connection.request),
                                                          std::move(connection.clientAddress), startMode);
    // Registered before it starts; the other way round the session could already be running, or
    // even be over, before the registry knew of it.
    server.listenerRegistry->addListener(listener);
    listener->start();
}

// Unlike startListener this takes no connection: the record is made from the request and the
// address alone, and the route still has to answer the player itself. Check the result for null
// before using it.
std::shared_ptr<HLSListenerSession> ServerRouteServices::makeHLSListener(std::shared_ptr<HTTPSourceSession> source,
                                                                         const Request& request,
                                                                         const std::string& clientAddress) {
    return HLSListenerSession::create(&server, std::move(source), request, clientAddress);
}

std::shared_ptr<HTTPSSEMetadataSession>
ServerRouteServices::makeMetadataSubscriber(HandedOverConnection connection, std::shared_ptr<HTTPSourceSession> source) {
    // The socket and the request leave the connection here. The subscriber is only constructed; a
    // null source is passed on as it is.
    return std::make_shared<HTTPSSEMetadataSession>(std::move(connection.socket), &server, std::move(source),
                                                    std::move(connection.request), connection.clientAddress);
}
