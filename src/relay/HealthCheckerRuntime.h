#pragma once

// The Asio parts of the health checker, apart so that its users need not include Asio.

#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "relay/HealthChecker.h"

// The checker's own thread, I/O context and TLS client context; kept out of HealthChecker.h so that the
// health page does not pull in Asio.
struct HealthChecker::Runtime {
    Runtime();

    boost::asio::io_context ioContext{1};
    boost::asio::io_context::strand strand{ioContext};
    boost::asio::steady_timer checkTimer{ioContext};
    std::shared_ptr<boost::asio::ssl::context> sslContext;
    boost::asio::ip::tcp::endpoint bindEndpoint{boost::asio::ip::address_v4::any(), 0};
    std::thread thread;
};
