// The deferred allocator trim: requests made while one waits join it, and a request after it ran asks
// for the next.

#include "MemoryTrim.h"

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(MemoryTrimTest, RequestsWhileOneWaitsJoinItAndALaterOneRunsAnother) {
    tavl::setMemoryTrimDelayForTest(20ms);
    boost::asio::io_context ioContext;
    const uint64_t before = tavl::memoryTrimsForTest();
    for (int i = 0; i < 100; ++i) {
        tavl::requestMemoryTrim(ioContext);
    }
    ioContext.run();
    EXPECT_EQ(tavl::memoryTrimsForTest(), before + 1);

    ioContext.restart();
    tavl::requestMemoryTrim(ioContext);
    ioContext.run();
    EXPECT_EQ(tavl::memoryTrimsForTest(), before + 2);

    // A wait dropped with its context still lets the next request arm a trim.
    {
        boost::asio::io_context dropped;
        tavl::requestMemoryTrim(dropped);
    }
    ioContext.restart();
    tavl::requestMemoryTrim(ioContext);
    ioContext.run();
    EXPECT_EQ(tavl::memoryTrimsForTest(), before + 3);
    tavl::setMemoryTrimDelayForTest(5s);
}

} // namespace
