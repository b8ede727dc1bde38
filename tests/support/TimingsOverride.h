#pragma once

// A scoped change of the process-wide timers, for unit tests of a timer's effect: the changed values are
// current from construction, and the values that were current come back at scope exit. The timers are
// read without a lock, so change them only while no other thread reads them: make it before the sessions
// that read them start, and let it end once they have closed (a fixture's first member, or a test's first
// line when the test's sessions are closed by its end). Free of GoogleTest, like ConfigOverride.
//
//     TimingsOverride timers([](Timings& t) { t.requestHead = 300ms; });

#include <functional>

#include "Timings.h"

namespace tavl::test {

class TimingsOverride {
public:
    using Change = std::function<void(Timings&)>;

    explicit TimingsOverride(const Change& change) : previous(timings()) { apply(change); }
    TimingsOverride(const TimingsOverride&) = delete;
    TimingsOverride& operator=(const TimingsOverride&) = delete;

    ~TimingsOverride() { setTimings(previous); }

    // A further change on top of the current values, undone with the first at scope exit.
    void apply(const Change& change) {
        Timings values = timings();
        change(values);
        setTimings(values);
    }

private:
    Timings previous;
};

} // namespace tavl::test
