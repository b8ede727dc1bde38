#pragma once

// What a route uses of the server (RouteServices), and the readings and callbacks it passes to it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context_strand.hpp>

#include "relay/CachingProxy.h"
#include "routing/StatusJSON.h"

struct AdsDocument;
struct HandedOverConnection;
class BeastHTTPFactory;
class HLSListenerSession;
class HTTPRelaySession;
class HTTPSSEMetadataSession;
class HTTPSourceSession;
class ListenerRegistry;
class MetadataSubscriberLobby;
class ServerConfig;
class SourceSessionMap;
enum class StartMode : int;
struct Request;

// What the origin cache does with one request for an object: exactly one of onCached (a hit or a
// waited-for fetch), onDownloaded (a fetch this request started, after onHeaders and the growth of its
// file through onData) or onError runs; transform rewrites a text object before it is kept; acceptType
// checks the origin's MIME type.
struct OriginCallbacks {
    CachingProxy::HeadersCallback onHeaders;
    CachingProxy::FileCallback onDownloaded;
    CachingProxy::ErrorCallback onError;
    CachingProxy::DataCallback onData;
    CachingProxy::FileCallback onCached;
    CachingProxy::TransformCallback transform;
    CachingProxy::TypeCheck acceptType;
};

// The server services a route uses: the configuration in force, the live sources, the listener registry,
// the facts of the answering listen socket, health readings, listener ids, the subscriber lobby, and what
// starts sessions, fetches and ad breaks.
// The server's adapter implements it; tests fake it. Each call reads the state under its owner's locks.
class RouteServices {
public:
    virtual ~RouteServices() = default;

    virtual const ServerConfig& config() = 0;
    virtual SourceSessionMap& sources() = 0;
    virtual ListenerRegistry& listeners() = 0;
    virtual AnsweringServer answeringServer() = 0;
    virtual HealthReadings healthReadings() = 0;
    // A new listener or subscriber id: random, never 0.
    virtual uint64_t nextListenerId() = 0;
    // The metadata subscribers that wait for their mount's source.
    virtual MetadataSubscriberLobby& subscriberLobby() = 0;

    // ---- Outgoing requests: each runs on the server's I/O context over its TLS client context, and its
    // callbacks on the strand given.
    // The origin cache's answer for url, fetched with the player's headers when it is not cached.
    virtual void fetchFromOrigin(boost::asio::io_context::strand& strand, const std::string& url,
                                 const std::shared_ptr<CachingProxy::Headers>& headers, OriginCallbacks callbacks) = 0;
    // A one-shot HTTP client.
    virtual std::shared_ptr<BeastHTTPFactory> oneShotClient(boost::asio::io_context::strand& strand) = 0;
    // Asks the relay, on its strand, for its origin's active HLS media playlist URL; exactly one callback
    // runs there (onFail with a CacheFailure status).
    virtual void findActivePlaylist(const std::shared_ptr<HTTPRelaySession>& relay,
                                    std::function<void(const std::string&)> onURL,
                                    std::function<void(int status)> onFail) = 0;
    // Starts preparing the adverts of a read ad-break document for the listeners of mount.
    virtual void startAdBreak(const AdsDocument& document, const std::string& mount,
                              const std::shared_ptr<HTTPSourceSession>& source) = 0;

    // ---- Source admission
    // A source session over a connection handed over by a SOURCE or PUT request.
    virtual std::shared_ptr<HTTPSourceSession> makeSourceSession(HandedOverConnection&& connection) = 0;
    // Moves the listeners parked on a fallback of mount back to its new source.
    virtual void reclaimFallbackListeners(const std::string& mount, const std::shared_ptr<HTTPSourceSession>& source) = 0;
    // ---- Listener admission, metadata subscriptions, HLS playlists

    // Makes the relay of mount from url and registers it as the mount's source, unless another source got
    // there first (false: nothing started); then the mount's fallback listeners come back and it starts.
    // onAudio runs when it delivers its first audio, onGiveUp when its first connection fails.
    virtual bool startRelay(const std::string& url, const std::string& mount, const std::string& requestLine,
                            std::function<void()> onAudio, std::function<void()> onGiveUp) = 0;
    // Starts the looped file of a file mount; false when the mount has none it can play.
    virtual bool startFileSource(const std::string& mount, std::function<void()> onStarted,
                                 std::function<void()> onFailed) = 0;
    // The listener session that takes the connection over, registered and started.
    virtual void startListener(HandedOverConnection connection, std::shared_ptr<HTTPSourceSession> source,
                               unsigned long icyMetadata, bool headOnly, StartMode startMode) = 0;
    // The record of an HLS listener; nullptr when the client address holds its share of records.
    virtual std::shared_ptr<HLSListenerSession> makeHLSListener(std::shared_ptr<HTTPSourceSession> source,
                                                                const Request& request,
                                                                const std::string& clientAddress) = 0;
    // The metadata subscriber that takes the connection over (source may be null: it waits for one).
    virtual std::shared_ptr<HTTPSSEMetadataSession> makeMetadataSubscriber(HandedOverConnection connection,
                                                                           std::shared_ptr<HTTPSourceSession> source) = 0;
};
