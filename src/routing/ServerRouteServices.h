#pragma once

// The route services over a running server, which request handlers pass to their routes.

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
    bool startRelay(const std::string& url, const std::string& mount, const std::string& requestLine,
                    std::function<void()> onAudio, std::function<void()> onGiveUp) override;
    bool startFileSource(const std::string& mount, std::function<void()> onStarted,
                         std::function<void()> onFailed) override;
    void startListener(HandedOverConnection connection, std::shared_ptr<HTTPSourceSession> source,
                       unsigned long icyMetadata, bool headOnly, StartMode startMode) override;
    std::shared_ptr<HLSListenerSession> makeHLSListener(std::shared_ptr<HTTPSourceSession> source,
                                                        const Request& request,
                                                        const std::string& clientAddress) override;
    std::shared_ptr<HTTPSSEMetadataSession> makeMetadataSubscriber(HandedOverConnection connection,
                                                                   std::shared_ptr<HTTPSourceSession> source) override;

    // Origin-cache answers, metadata updates, source admission.
    boost::asio::io_context& ioContext() override;
    std::shared_ptr<HTTPSourceSession> makeSourceSession(HandedOverConnection&& connection) override;
    void reclaimFallbackListeners(const std::string& mount, const std::shared_ptr<HTTPSourceSession>& source) override;

private:
    HTTPStreamingServer& server;
};
