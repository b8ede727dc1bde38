#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/steady_timer.hpp>

#include "HandlerMemory.h"

// Something woken by a PollScheduler, on the scheduler's strand.
class PollTarget {
  public:
    virtual ~PollTarget() = default;
    virtual void onPollDue(uint64_t ticket) = 0;
};

// One re-poll timer for every session of a server: a session that waits for more audio files a ticket for
// a moment; the scheduler wakes every session due in the same 20 ms slot in one pass of its strand. Many
// thousand listeners then cost one timer and one wake-up per slot instead of one each, and a wait costs no
// allocation once the slots have grown. Used only on its strand.
class PollScheduler : public std::enable_shared_from_this<PollScheduler> {
  public:
    static constexpr std::chrono::milliseconds slotLength{20};
    static constexpr std::size_t slotCount = 128;

    PollScheduler(boost::asio::io_context& ioContext, boost::asio::io_context::strand& strand);

    // Wakes the target after at least delay (rounded up to the slot), passing the ticket back.
    void schedule(std::shared_ptr<PollTarget> target, std::chrono::milliseconds delay, uint64_t ticket);

  private:
    struct Entry {
        std::shared_ptr<PollTarget> target;
        uint64_t ticket;
    };

    void arm();
    void onTick(const boost::system::error_code& error);
    int64_t slotOf(std::chrono::steady_clock::time_point when) const;

    boost::asio::io_context::strand& strand;
    boost::asio::steady_timer timer;
    const std::chrono::steady_clock::time_point epoch;
    std::array<std::vector<Entry>, slotCount> slots;
    std::vector<Entry> due;
    // The slot the next tick serves; every slot before it has been served.
    int64_t nextSlot = 0;
    std::size_t waiting = 0;
    bool armed = false;
    // The tick's wait record, so that a tick costs no allocation.
    std::shared_ptr<HandlerMemory> tickMemory;
};

// A session's re-poll wait through its server's scheduler, with the cancel rules of a timer: cancel
// reports whether a wait was pending, and a wait that was cancelled or replaced never runs.
class PollWait {
  public:
    explicit PollWait(PollScheduler* scheduler) : scheduler(scheduler) {}

    void wait(std::shared_ptr<PollTarget> target, std::chrono::milliseconds delay) {
        pending = true;
        scheduler->schedule(std::move(target), delay, ++ticket);
    }
    // True (and the wait will not run) when a wait was pending.
    bool cancel() {
        const bool was = pending;
        pending = false;
        ++ticket;
        return was;
    }
    // Whether the ticket the scheduler passed back is the current wait; clears it when it is.
    bool take(uint64_t due) {
        if (!pending || due != ticket) {
            return false;
        }
        pending = false;
        return true;
    }
    bool isPending() const { return pending; }

  private:
    PollScheduler* scheduler;
    uint64_t ticket = 0;
    bool pending = false;
};
