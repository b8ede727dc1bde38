/*
 * Gives the routes their access to one accepting server by forwarding each call to that server's
 * objects or to process-wide ones. It keeps no state but a reference to the server, so what a
 * route changes through it is seen by the other handlers of that server. Routes know only the
 * RouteServices interface, which lets them run against a fake. Sessions come about in two ways:
 * startListener and startRelay also register and start what they make, while the calls that return
 * a session leave the next steps to the route.
 */
#pragma once

// The route services of one accepting server.

#include "routing/RouteServices.h"

// A forward declaration is enough for a reference member, so including this header does not pull
// in the whole server.
class HTTPStreamingServer;

// The route services of one accepting server, over its registries, I/O context and TLS client context,
// and the process's configuration, health checker, origin cache, listener ids and subscriber lobby. Held by each request handler of that server, which keeps the server alive.
class ServerRouteServices final : public RouteServices {
public:
    // Stores the reference only and touches nothing of the server, so it may be built before the
    // server's registries are in use.
    explicit ServerRouteServices(HTTPStreamingServer& server) : server(server) {}

    const ServerConfig& config() override;
    SourceSessionMap& sources() override;
    ListenerRegistry& listeners() override;
    AnsweringServer answeringServer() override;
    HealthReadings healthReadings() override;
    uint64_t nextListenerId() override;
    MetadataSubscriberLobby& subscriberLobby() override;
    void fetchFromOrigin(boost::asio::io_context::strand& strand, const std::string& url,
                         const std::shared_ptr<CachingProxy::Headers>& headers, OriginCallbacks callbacks) override;
    std::shared_ptr<BeastHTTPFactory> oneShotClient(boost::asio::io_context::strand& strand) override;
    // onURL and onFail run on the relay's strand, not on the caller's.
    void findActivePlaylist(const std::shared_ptr<HTTPRelaySession>& relay,
                            std::function<void(const std::string&)> onURL,
                            std::function<void(int status)> onFail) override;
    void startAdBreak(const AdsDocument& document, const std::string& mount,
                      const std::shared_ptr<HTTPSourceSession>& source) override;
    // On false neither callback will run, since the relay was never started.
    bool startRelay(const std::string& url, const std::string& mount, const std::string& requestLine,
                    std::function<void()> onAudio, std::function<void()> onGiveUp) override;
    bool startFileSource(const std::string& mount, std::function<void()> onStarted,
                         std::function<void()> onFailed) override;
    // The connection is taken by value, so the caller gives up its socket with the call, whatever
    // becomes of the session.
    void startListener(HandedOverConnection connection, std::shared_ptr<HTTPSourceSession> source,
                       unsigned long icyMetadata, bool headOnly, StartMode startMode) override;
    std::shared_ptr<HLSListenerSession> makeHLSListener(std::shared_ptr<HTTPSourceSession> source,
                                                        const Request& request,
                                                        const std::string& clientAddress) override;
    std::shared_ptr<HTTPSSEMetadataSession> makeMetadataSubscriber(HandedOverConnection connection,
                                                                   std::shared_ptr<HTTPSourceSession> source) override;

    // Source admission.
    std::shared_ptr<HTTPSourceSession> makeSourceSession(HandedOverConnection&& connection) override;
    void reclaimFallbackListeners(const std::string& mount, const std::shared_ptr<HTTPSourceSession>& source) override;

private:
    // Not owned: whoever holds this object must keep the server alive for as long as calls can
    // come in. Being a reference, it cannot be null or pointed at another server.
    HTTPStreamingServer& server;
};
