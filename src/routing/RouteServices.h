#pragma once

// The services of the server that routes reach, behind an interface so that routes can be tested
// without one.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ssl/context.hpp>

#include "routing/StatusJSON.h"

struct HandedOverConnection;
class HLSListenerSession;
class HTTPSSEMetadataSession;
class HTTPSourceSession;
class ListenerRegistry;
struct HandedOverConnection;
class ServerConfig;
class SourceSessionMap;
enum class StartMode : int;
struct Request;

// The capacity and relay-upstream readings the health page judges by.
struct HealthReadings {
    float bandwidthMbps = 0;
    bool upstreamOK = true;
};

// The server services a route uses: the configuration in force, the live sources, the listener registry,
// the facts of the answering listen socket, health readings, and what starts work on the server's strand.
// The server's adapter implements it; tests fake it. Each call reads the state under its owner's locks.
class RouteServices {
public:
    virtual ~RouteServices() = default;

    virtual const ServerConfig& config() = 0;
    virtual SourceSessionMap& sources() = 0;
    virtual ListenerRegistry& listeners() = 0;
    virtual AnsweringServer answeringServer() = 0;
    virtual HealthReadings healthReadings() = 0;
    virtual boost::asio::io_context::strand& serverStrand() = 0;
    virtual std::shared_ptr<boost::asio::ssl::context> clientTLSContext() = 0;

    // ---- Origin-cache answers, metadata updates, source admission
    // The I/O context outgoing requests and files run on.
    virtual boost::asio::io_context& ioContext() = 0;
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
