#include "routing/ServerRouteServices.h"

#include "ServerConfig.h"
#include "http/HTTPStreamingServer.h"
#include "relay/HealthChecker.h"
#include "routing/Exchange.h"
#include "stream/HTTPSourceSession.h"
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
