#pragma once

// Deadlines of one fixed length for many connections on one strand (FixedDeadlines), and what one of them
// ends when it is due (DeadlineTarget).

#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/steady_timer.hpp>

#include "HandlerMemory.h"

class FixedDeadlines;

// Something a FixedDeadlines ends when its time is up, on the deadlines' strand. It carries its own link
// in the list, so that setting a deadline costs no allocation, and leaves the list when it is destroyed.
// The list does not keep it alive: whatever it waits for does.
class DeadlineTarget {
  public:
    DeadlineTarget() = default;
    DeadlineTarget(const DeadlineTarget&) = delete;
    DeadlineTarget& operator=(const DeadlineTarget&) = delete;
    virtual ~DeadlineTarget();
    virtual void onDeadline() = 0;

  private:
    friend class FixedDeadlines;
    // While set: the list, the neighbours in it and the moment the target is due.
    FixedDeadlines* deadlineList = nullptr;
    DeadlineTarget* deadlinePrev = nullptr;
    DeadlineTarget* deadlineNext = nullptr;
    std::chrono::steady_clock::time_point deadlineDue;
};

// Deadlines of one length (that of a request head, say) for the connections of a worker. Set one after
// another, they come due in the order they were set: a list in that order and one timer for the oldest.
// A deadline cleared leaves the timer as it is; a timer that comes before the then oldest is due is set
// again for it. A connection that sets and clears its deadline then neither changes the kernel's timer
// nor leaves a cancelled wait to run. Used only on its strand.
class FixedDeadlines : public std::enable_shared_from_this<FixedDeadlines> {
  public:
    FixedDeadlines(boost::asio::io_context& ioContext, boost::asio::io_context::strand& strand);
    ~FixedDeadlines();
    FixedDeadlines(const FixedDeadlines&) = delete;
    FixedDeadlines& operator=(const FixedDeadlines&) = delete;

    // The target's onDeadline runs once length has passed, unless cleared before. A deadline set
    // before is replaced.
    void set(DeadlineTarget& target, std::chrono::milliseconds length);
    // Nothing happens when none is set.
    void clear(DeadlineTarget& target);

    bool isSet(const DeadlineTarget& target) const { return target.deadlineList == this; }

  private:
    void unlink(DeadlineTarget& target);
    void arm();
    void onTimer(const boost::system::error_code& error);

    boost::asio::io_context::strand& strand;
    boost::asio::steady_timer timer;
    // The wait's record, so that setting the timer costs no allocation.
    std::shared_ptr<HandlerMemory> memory;
    bool timerPending = false;
    // Oldest first: the next due at the front.
    DeadlineTarget* oldest = nullptr;
    DeadlineTarget* newest = nullptr;
};
