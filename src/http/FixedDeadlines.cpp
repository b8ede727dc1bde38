// Deadlines of one length in the order they were set, under one timer.

#include "http/FixedDeadlines.h"

#include <boost/asio/bind_executor.hpp>

DeadlineTarget::~DeadlineTarget() {
    if (deadlineList != nullptr) {
        deadlineList->clear(*this);
    }
}

FixedDeadlines::FixedDeadlines(boost::asio::io_context& ioContext, boost::asio::io_context::strand& strandIn)
    : strand(strandIn), timer(ioContext), memory(std::make_shared<HandlerMemory>()) {}

FixedDeadlines::~FixedDeadlines() {
    // Targets still set no longer belong to a list.
    while (oldest != nullptr) {
        unlink(*oldest);
    }
}

void FixedDeadlines::set(DeadlineTarget& entry, std::chrono::milliseconds length) {
    if (entry.deadlineList != nullptr) {
        entry.deadlineList->unlink(entry);
    }
    entry.deadlineList = this;
    entry.deadlineDue = std::chrono::steady_clock::now() + length;
    // Behind the newest that is not due later; with one length that is the newest itself.
    DeadlineTarget* before = newest;
    while (before != nullptr && before->deadlineDue > entry.deadlineDue) {
        before = before->deadlinePrev;
    }
    entry.deadlinePrev = before;
    entry.deadlineNext = before != nullptr ? before->deadlineNext : oldest;
    (entry.deadlineNext != nullptr ? entry.deadlineNext->deadlinePrev : newest) = &entry;
    (before != nullptr ? before->deadlineNext : oldest) = &entry;
    if (!timerPending || oldest == &entry) {
        arm();
    }
}

void FixedDeadlines::clear(DeadlineTarget& target) {
    if (target.deadlineList == this) {
        unlink(target);
    }
}

void FixedDeadlines::unlink(DeadlineTarget& target) {
    (target.deadlinePrev != nullptr ? target.deadlinePrev->deadlineNext : oldest) = target.deadlineNext;
    (target.deadlineNext != nullptr ? target.deadlineNext->deadlinePrev : newest) = target.deadlinePrev;
    target.deadlineList = nullptr;
    target.deadlinePrev = nullptr;
    target.deadlineNext = nullptr;
}

void FixedDeadlines::arm() {
    // A timer pending for an earlier moment stays: it comes first and sets itself again.
    if (timerPending && timer.expiry() <= oldest->deadlineDue) {
        return;
    }
    timerPending = true;
    timer.expires_at(oldest->deadlineDue);
    // The deadlines may be gone by the time a cancelled wait completes; the wait's record lives in memory
    // that the wait itself keeps.
    std::weak_ptr<FixedDeadlines> weak = weak_from_this();
    timer.async_wait(boost::asio::bind_executor(
        strand, bindHandlerMemory(*memory, [weak, memory = memory](const boost::system::error_code& error) {
            if (auto deadlines = weak.lock()) {
                deadlines->onTimer(error);
            }
        })));
}

void FixedDeadlines::onTimer(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) {
        // Replaced by an earlier moment, whose wait is pending now.
        return;
    }
    timerPending = false;
    const auto now = std::chrono::steady_clock::now();
    while (oldest != nullptr && oldest->deadlineDue <= now) {
        DeadlineTarget& target = *oldest;
        unlink(target);
        target.onDeadline();
    }
    if (oldest != nullptr) {
        arm();
    }
}
