#pragma once

#include "routing/RouteServices.h"

class HTTPStreamingServer;

// The route services of one accepting server, over its registries and the process's configuration and
// health checker. Held by each request handler of that server, which keeps the server alive.
class ServerRouteServices final : public RouteServices {
public:
    explicit ServerRouteServices(HTTPStreamingServer& server) : server(server) {}

    const ServerConfig& config() override;
    SourceSessionMap& sources() override;
    ListenerRegistry& listeners() override;
    AnsweringServer answeringServer() override;
    HealthReadings healthReadings() override;
    boost::asio::io_context::strand& serverStrand() override;
    std::shared_ptr<boost::asio::ssl::context> clientTLSContext() override;

    // Origin-cache answers, metadata updates, source admission.
    boost::asio::io_context& ioContext() override;
    std::shared_ptr<HTTPSourceSession> makeSourceSession(HandedOverConnection&& connection) override;
    void reclaimFallbackListeners(const std::string& mount, const std::shared_ptr<HTTPSourceSession>& source) override;

private:
    HTTPStreamingServer& server;
};
