// The deferred allocator trim: requests made while one waits join it, and a request after it ran asks
// for the next.

#include "MemoryTrim.h"

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/TimingsOverride.h"

namespace {

using namespace std::chrono_literals;

// Each trim is one wait on the context, so the handlers a run of the context ran count the trims.
TEST(MemoryTrimTest, RequestsWhileOneWaitsJoinItAndALaterOneRunsAnother) {
    tavl::test::TimingsOverride timers([](tavl::Timings& t) { t.allocatorTrim = 20ms; });
    boost::asio::io_context ioContext;
    for (int i = 0; i < 100; ++i) {
        tavl::requestMemoryTrim(ioContext);
    }
    EXPECT_EQ(ioContext.run(), 1u);

    ioContext.restart();
    tavl::requestMemoryTrim(ioContext);
    EXPECT_EQ(ioContext.run(), 1u);

    // A wait dropped with its context still lets the next request arm a trim.
    {
        boost::asio::io_context dropped;
        tavl::requestMemoryTrim(dropped);
    }
    ioContext.restart();
    tavl::requestMemoryTrim(ioContext);
    EXPECT_EQ(ioContext.run(), 1u);
}

} // namespace
