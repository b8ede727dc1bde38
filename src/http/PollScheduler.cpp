#include "http/PollScheduler.h"

#include <algorithm>
#include <boost/asio/bind_executor.hpp>

PollScheduler::PollScheduler(boost::asio::io_context& ioContext, boost::asio::io_context::strand& strandIn)
    : strand(strandIn), timer(ioContext), epoch(std::chrono::steady_clock::now()),
      tickMemory(std::make_shared<HandlerMemory>()) {}

int64_t PollScheduler::slotOf(std::chrono::steady_clock::time_point when) const {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(when - epoch).count();
    // Rounded up: a wait never ends early.
    return (since + slotLength.count() - 1) / slotLength.count();
}

void PollScheduler::schedule(std::shared_ptr<PollTarget> target, std::chrono::milliseconds delay,
                             uint64_t ticket) {
    const auto horizon = slotLength * static_cast<int64_t>(slotCount - 1);
    const auto now = std::chrono::steady_clock::now();
    int64_t slot = slotOf(now + std::min(delay, horizon));
    if (!armed && waiting == 0) {
        // Nothing was waiting: the slots before now hold nothing, so serving starts at now.
        nextSlot = std::max(nextSlot, slotOf(now));
    }
    slot = std::max(slot, nextSlot);
    slots[static_cast<std::size_t>(slot) % slotCount].push_back(Entry{std::move(target), ticket});
    ++waiting;
    arm();
}

void PollScheduler::arm() {
    if (armed || waiting == 0) {
        return;
    }
    armed = true;
    timer.expires_at(epoch + slotLength * nextSlot);
    // The scheduler may be gone by the time a cancelled wait completes; the wait's record lives in memory
    // that the wait itself keeps.
    std::weak_ptr<PollScheduler> weak = weak_from_this();
    timer.async_wait(boost::asio::bind_executor(
        strand,
        bindHandlerMemory(*tickMemory, [weak, memory = tickMemory](const boost::system::error_code& error) {
            if (auto scheduler = weak.lock()) {
                scheduler->onTick(error);
            }
        })));
}

void PollScheduler::onTick(const boost::system::error_code& error) {
    armed = false;
    if (error) {
        return;
    }
    const int64_t last = slotOf(std::chrono::steady_clock::now());
    // Serve every slot that is due, oldest first; a full turn of the ring at most.
    for (int64_t served = 0; nextSlot <= last && served < static_cast<int64_t>(slotCount); ++served) {
        auto& slot = slots[static_cast<std::size_t>(nextSlot) % slotCount];
        due.swap(slot);
        ++nextSlot;
        waiting -= due.size();
        for (std::size_t i = 0; i < due.size(); ++i) {
            // The targets are cold in the cache: fetch a few ahead while this one runs.
            if (i + 4 < due.size()) {
                __builtin_prefetch(due[i + 4].target.get());
            }
            // The target may schedule again; it lands in a later slot.
            std::shared_ptr<PollTarget> target = std::move(due[i].target);
            target->onPollDue(due[i].ticket);
        }
        due.clear();
    }
    nextSlot = std::max(nextSlot, last + 1);
    arm();
}
