#include "routing/ServerRouteServices.h"

#include "ServerConfig.h"
#include "http/HTTPStreamingServer.h"
#include "relay/HealthChecker.h"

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
