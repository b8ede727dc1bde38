#pragma once

// The re-poll of listeners waiting for audio: one timer per server wakes them in slots, instead of one
// timer each.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/steady_timer.hpp>

#include "HandlerMemory.h"

class PollScheduler;

// Something woken by a PollScheduler, on the scheduler's strand. It carries its own link in the
// scheduler's slots, so that a wait costs no allocation and the slots never grow.
class PollTarget {
  public:
    PollTarget() = default;
    PollTarget(const PollTarget&) = delete;
    PollTarget& operator=(const PollTarget&) = delete;
    virtual ~PollTarget() = default;
    virtual void onPollDue(uint64_t ticket) = 0;

  private:
    friend class PollScheduler;
    // While scheduled: the reference that keeps the target alive until it is woken, its neighbours in
    // its slot, the slot and the ticket to pass back.
    std::shared_ptr<PollTarget> pollHold;
    PollTarget* pollPrev = nullptr;
    PollTarget* pollNext = nullptr;
    std::size_t pollSlot = 0;
    uint64_t pollTicket = 0;
};

// One re-poll timer for every session of a server: a session that waits for more audio files a ticket for
// a moment; the scheduler wakes every session due in the same 40 ms slot in one pass of its strand. Many
// thousand listeners then cost one timer and one wake-up per slot instead of one each, and a wait costs no
// allocation. A tick is a wake-up of the worker, which at a few hundred listeners weighs as much as their
// sends: slots of 40 ms halve those of 20 ms, and a listener's poll (300 ms and more) ends at most one slot
// later than asked. Used only on its strand.
//
// Slots start on a grid of the steady clock shared by every scheduler, so that other timers put on the same
// grid (onSlotGrid) expire together with a tick and cost no wake-up of their own.
class PollScheduler : public std::enable_shared_from_this<PollScheduler> {
  public:
    static constexpr std::chrono::milliseconds slotLength{40};
    static constexpr std::size_t slotCount = 128;

    // The first moment of the slot grid at or after when.
    static std::chrono::steady_clock::time_point onSlotGrid(std::chrono::steady_clock::time_point when);

    PollScheduler(boost::asio::io_context& ioContext, boost::asio::io_context::strand& strand);
    ~PollScheduler();
    PollScheduler(const PollScheduler&) = delete;
    PollScheduler& operator=(const PollScheduler&) = delete;

    // Wakes the target after at least delay (rounded up to the slot), passing the ticket back. A target
    // that is already waiting is moved: only the newest wait runs.
    void schedule(std::shared_ptr<PollTarget> target, std::chrono::milliseconds delay, uint64_t ticket);

    std::size_t waitingForTest() const { return waiting; }

  private:
    // A tick's timer. Two take turns: while one tick runs, the other already waits for the next slot, so
    // re-arming never moves the earliest expiry of the context (which would set the kernel's timer again).
    struct Tick {
        explicit Tick(boost::asio::io_context& ioContext)
            : timer(ioContext), memory(std::make_shared<HandlerMemory>()) {}
        boost::asio::steady_timer timer;
        // The wait's record, so that a tick costs no allocation.
        std::shared_ptr<HandlerMemory> memory;
        int64_t slot = 0;
        bool pending = false;
    };

    void link(PollTarget& target, std::size_t slot);
    void unlink(PollTarget& target);
    void arm();
    void armTick(Tick& tick, int64_t slot);
    void onTick(Tick& tick, const boost::system::error_code& error);
    int64_t slotOf(std::chrono::steady_clock::time_point when) const;

    boost::asio::io_context::strand& strand;
    std::array<Tick, 2> ticks;
    const std::chrono::steady_clock::time_point epoch;
    // The first target of each slot, in a list through the targets.
    std::array<PollTarget*, slotCount> slots{};
    // The slot the next tick serves; every slot before it has been served.
    int64_t nextSlot = 0;
    std::size_t waiting = 0;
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
