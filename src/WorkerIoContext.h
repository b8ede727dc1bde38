#pragma once

// The io_context each worker thread runs, with its shutdown reachable for an ordered teardown.

#include <boost/asio/io_context.hpp>

// A worker's io_context whose handlers that never ran (a stopped context keeps them queued) can be
// destroyed before the context itself: they hold sessions, whose servers, timers and strands, possibly on
// another worker's context, must still exist then.
class WorkerIoContext : public boost::asio::io_context {
public:
    using boost::asio::io_context::shutdown;
};
