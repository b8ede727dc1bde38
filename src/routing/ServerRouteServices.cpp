// The route services over the running server.

#include "routing/ServerRouteServices.h"

#include "ServerConfig.h"
#include "hls/HLSListenerSession.h"
#include "http/HTTPStreamingServer.h"
#include "http/ListenerRegistry.h"
#include "http/SourceSessionMap.h"
#include "listener/HTTPListenerSession.h"
#include "listener/HTTPSSEMetadataSession.h"
#include "relay/HTTPRelaySession.h"
#include "relay/HealthChecker.h"
#include "routing/Exchange.h"
#include "stream/HTTPSourceSession.h"
#include "stream/AudioFileSourceSession2.h"
#include "stream/MountSources.h"

const ServerConfig& ServerRouteServices::config() {
    return *getConfig();
}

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
    const auto& checker = HealthChecker::instance();
    return {checker.getBandwidthMbps(), checker.isUpstreamOK()};
}

boost::asio::io_context::strand& ServerRouteServices::serverStrand() {
    return server.strand;
}

std::shared_ptr<boost::asio::ssl::context> ServerRouteServices::clientTLSContext() {
    return server.clientTLSContext;
}

// ---- Origin-cache answers, metadata updates, source admission

boost::asio::io_context& ServerRouteServices::ioContext() {
    return server.ioContext;
}

std::shared_ptr<HTTPSourceSession> ServerRouteServices::makeSourceSession(HandedOverConnection&& connection) {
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
    auto relay = std::make_shared<HTTPRelaySession>(server.ioContext, &server, url, mount, requestLine,
                                                    std::move(onAudio), std::move(onGiveUp));
    if (!server.sourceSessions->setSourceIfAbsent(mount, relay)) {
        return false;
    }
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
    server.listenerRegistry->addListener(listener);
    listener->start();
}

std::shared_ptr<HLSListenerSession> ServerRouteServices::makeHLSListener(std::shared_ptr<HTTPSourceSession> source,
                                                                         const Request& request,
                                                                         const std::string& clientAddress) {
    return HLSListenerSession::create(&server, std::move(source), request, clientAddress);
}

std::shared_ptr<HTTPSSEMetadataSession>
ServerRouteServices::makeMetadataSubscriber(HandedOverConnection connection, std::shared_ptr<HTTPSourceSession> source) {
    return std::make_shared<HTTPSSEMetadataSession>(std::move(connection.socket), &server, std::move(source),
                                                    std::move(connection.request), connection.clientAddress);
}
