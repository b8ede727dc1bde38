#pragma once

#include <memory>

#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ssl/context.hpp>

#include "routing/StatusJSON.h"

class ListenerRegistry;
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
};
