#pragma once

// Gives the system back the memory that objects freed in bulk left with the allocator. glibc keeps freed
// chunks in its arenas, so a server that once held thousands of mounts would keep their buffers' pages
// resident long after the mounts went. Process-wide; callable from any thread.

#include <chrono>
#include <cstdint>

#include <boost/asio/io_context.hpp>

namespace tavl {

// A trim (malloc_trim) runs on the context the delay (Timings::allocatorTrim) after the first request
// since the last trim; the requests made while it waits join it, so there is at most one trim per delay,
// off the caller's path.
void requestMemoryTrim(boost::asio::io_context& ioContext);

} // namespace tavl
