// The shared re-poll timer of a server's sessions: tickets in 40 ms slots, woken in one pass.

#include "http/PollScheduler.h"

#include <algorithm>
#include <boost/asio/bind_executor.hpp>

namespace {

constexpr int64_t slotNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(PollScheduler::slotLength).count();

// The grid point at or before when.
std::chrono::steady_clock::time_point gridFloor(std::chrono::steady_clock::time_point when) {
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    const int64_t floored = since - (((since % slotNanos) + slotNanos) % slotNanos);
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(floored)));
}

} // namespace

std::chrono::steady_clock::time_point PollScheduler::onSlotGrid(std::chrono::steady_clock::time_point when) {
    const auto floored = gridFloor(when);
    return floored == when ? when : floored + slotLength;
}

PollScheduler::PollScheduler(boost::asio::io_context& ioContext, boost::asio::io_context::strand& strandIn)
    : strand(strandIn), ticks{{Tick(ioContext), Tick(ioContext)}},
      epoch(gridFloor(std::chrono::steady_clock::now())) {}

PollScheduler::~PollScheduler() {
    // Waiting targets are let go; releasing one may end it, which never schedules again.
    for (PollTarget*& head : slots) {
        while (head != nullptr) {
            PollTarget* target = head;
            head = target->pollNext;
            target->pollPrev = nullptr;
            target->pollNext = nullptr;
            std::shared_ptr<PollTarget> hold = std::move(target->pollHold);
        }
    }
}

int64_t PollScheduler::slotOf(std::chrono::steady_clock::time_point when) const {
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(when - epoch).count();
    // Rounded up: a wait never ends early.
    return (since + slotNanos - 1) / slotNanos;
}

void PollScheduler::link(PollTarget& target, std::size_t slot) {
    PollTarget*& head = slots[slot];
    target.pollSlot = slot;
    target.pollPrev = nullptr;
    target.pollNext = head;
    if (head != nullptr) {
        head->pollPrev = &target;
    }
    head = &target;
    ++waiting;
}

void PollScheduler::unlink(PollTarget& target) {
    if (target.pollPrev != nullptr) {
        target.pollPrev->pollNext = target.pollNext;
    } else {
        slots[target.pollSlot] = target.pollNext;
    }
    if (target.pollNext != nullptr) {
        target.pollNext->pollPrev = target.pollPrev;
    }
    target.pollPrev = nullptr;
    target.pollNext = nullptr;
    --waiting;
}

void PollScheduler::schedule(std::shared_ptr<PollTarget> target, std::chrono::milliseconds delay,
                             uint64_t ticket) {
    const auto horizon = slotLength * static_cast<int64_t>(slotCount - 1);
    const auto now = std::chrono::steady_clock::now();
    int64_t slot = slotOf(now + std::min(delay, horizon));
    if (waiting == 0) {
        // Nothing was waiting: the slots before now hold nothing, so serving starts at now.
        nextSlot = std::max(nextSlot, slotOf(now));
    }
    slot = std::max(slot, nextSlot);
    PollTarget& entry = *target;
    if (entry.pollHold) {
        // Already waiting: the earlier wait is replaced.
        unlink(entry);
    }
    entry.pollHold = std::move(target);
    entry.pollTicket = ticket;
    link(entry, static_cast<std::size_t>(slot) % slotCount);
    arm();
}

void PollScheduler::arm() {
    if (waiting == 0) {
        // A tick still pending runs once, finds nothing and stops.
        return;
    }
    // A tick for the next slot to serve, and one for the slot after it; a tick pending for an earlier slot
    // is late and runs at once, then takes its turn again.
    for (const int64_t slot : {nextSlot, nextSlot + 1}) {
        if ((ticks[0].pending && ticks[0].slot == slot) || (ticks[1].pending && ticks[1].slot == slot)) {
            continue;
        }
        Tick* free = !ticks[0].pending ? &ticks[0] : !ticks[1].pending ? &ticks[1] : nullptr;
        if (free == nullptr) {
            return;
        }
        armTick(*free, slot);
    }
}

void PollScheduler::armTick(Tick& tick, int64_t slot) {
    tick.pending = true;
    tick.slot = slot;
    tick.timer.expires_at(epoch + slotLength * slot);
    // The scheduler may be gone by the time a cancelled wait completes; the wait's record lives in memory
    // that the wait itself keeps.
    std::weak_ptr<PollScheduler> weak = weak_from_this();
    Tick* which = &tick;
    tick.timer.async_wait(boost::asio::bind_executor(
        strand, bindHandlerMemory(*tick.memory, [weak, which, memory = tick.memory](
                                                    const boost::system::error_code& error) {
            if (auto scheduler = weak.lock()) {
                scheduler->onTick(*which, error);
            }
        })));
}

void PollScheduler::onTick(Tick& tick, const boost::system::error_code& error) {
    tick.pending = false;
    if (error) {
        return;
    }
    // The last slot whose moment has come (rounded down: a slot still ahead waits for its own tick).
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - epoch);
    const int64_t last = since.count() / slotNanos;
    // Serve every slot that is due, oldest first; a full turn of the ring at most.
    for (int64_t served = 0; nextSlot <= last && served < static_cast<int64_t>(slotCount); ++served) {
        PollTarget*& head = slots[static_cast<std::size_t>(nextSlot) % slotCount];
        // A target woken now that waits again lands in a later slot.
        ++nextSlot;
        while (head != nullptr) {
            PollTarget& target = *head;
            // The targets are cold in the cache: fetch the next one while this one runs.
            if (target.pollNext != nullptr) {
                __builtin_prefetch(target.pollNext);
            }
            unlink(target);
            const std::shared_ptr<PollTarget> hold = std::move(target.pollHold);
            target.onPollDue(target.pollTicket);
        }
    }
    nextSlot = std::max(nextSlot, last + 1);
    arm();
}
