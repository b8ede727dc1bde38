#pragma once

#include <map>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "http/HTTPStreamingServer.h"
#include "stream/HTTPSourceSession.h"

namespace tavl::test {

// A server bound to an ephemeral loopback port whose context nobody runs: a home for sessions that a test
// only registers and inspects, without connections.
inline HTTPStreamingServer& idleServer() {
    static boost::asio::io_context io;
    static const auto server =
        std::make_shared<HTTPStreamingServer>(io, ListenSocketConfig{"127.0.0.1", 0, false, nullptr}, nullptr, nullptr);
    return *server;
}

// A source session without a connection, for registry and routing tests.
template <typename Source = HTTPSourceSession, typename... Extra>
std::shared_ptr<Source> makeIdleSource(const std::string& mount, Extra&&... extra) {
    HTTPStreamingServer& server = idleServer();
    return std::make_shared<Source>(tls_socket_t(server.ioContext, nullptr, false), &server,
                                    internalRequest("SOURCE " + mount + " HTTP/1.0", mount), std::string("127.0.0.1"),
                                    std::forward<Extra>(extra)...);
}

} // namespace tavl::test
