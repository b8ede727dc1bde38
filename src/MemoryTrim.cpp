// The deferred, coalesced allocator trim.

#include "MemoryTrim.h"

#include <malloc.h>

#include <atomic>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "Timings.h"

namespace tavl {

namespace {

std::atomic<bool> trimPending{false};

// Clears the pending flag however the wait ends (run, or dropped with its context), so that a later
// request can arm the next trim.
struct PendingTrim {
    PendingTrim() = default;
    PendingTrim(const PendingTrim&) = delete;
    PendingTrim& operator=(const PendingTrim&) = delete;
    ~PendingTrim() { trimPending = false; }
};

} // namespace

void requestMemoryTrim(boost::asio::io_context& ioContext) {
    if (trimPending.exchange(true)) {
        return;
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(ioContext, timings().allocatorTrim);
    timer->async_wait([timer, pending = std::make_shared<PendingTrim>()](const boost::system::error_code& error) mutable {
        // Released first: what is freed during the trim asks for the next one.
        pending.reset();
        if (!error) {
            ::malloc_trim(0);
        }
    });
}

} // namespace tavl
