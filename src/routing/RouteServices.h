#pragma once

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ssl/context.hpp>

#include "routing/StatusJSON.h"

class HTTPSourceSession;
class ListenerRegistry;
struct HandedOverConnection;
class ServerConfig;
class SourceSessionMap;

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
};
