// Deadlines of one length under one timer: when each target comes due, which do not, and what a target
// or the list going first leaves behind.

#include "http/FixedDeadlines.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Fixture {
    boost::asio::io_context io;
    boost::asio::io_context::strand strand{io};
    std::shared_ptr<FixedDeadlines> deadlines = std::make_shared<FixedDeadlines>(io, strand);
    Clock::time_point start = Clock::now();
    // Every target that came due, in order, and when.
    std::vector<std::pair<std::string, Clock::duration>> due;

    struct Target : DeadlineTarget {
        Target(Fixture& f, std::string name) : fixture(f), name(std::move(name)) {}
        void onDeadline() override {
            fixture.due.emplace_back(name, Clock::now() - fixture.start);
            if (then) {
                then();
            }
        }
        Fixture& fixture;
        std::string name;
        std::function<void()> then;
    };

    void at(std::chrono::milliseconds when, std::function<void()> step) {
        auto timer = std::make_shared<boost::asio::steady_timer>(io, start + when);
        timer->async_wait([timer, step = std::move(step)](const boost::system::error_code&) {
            boost::asio::post(timer->get_executor(), step);
        });
    }
};

TEST(FixedDeadlinesTest, TargetsComeDueInOrderAfterTheirLengthAndClearedOrReplacedOnesDoNot) {
    Fixture f;
    Fixture::Target first(f, "first"), second(f, "second"), cleared(f, "cleared"), replaced(f, "replaced"),
        shorter(f, "shorter"), late(f, "late"), chained(f, "chained");
    // The steps lie far enough apart that a loaded machine, running a step late, keeps their order.
    // One that comes due sets another: the list stays whole while it is served.
    first.then = [&] { f.deadlines->set(chained, 90ms); };
    f.at(0ms, [&] {
        f.deadlines->set(first, 300ms);
        f.deadlines->set(cleared, 300ms);
        f.deadlines->set(replaced, 300ms);
    });
    f.at(60ms, [&] {
        f.deadlines->set(second, 300ms);
        f.deadlines->clear(cleared);
        f.deadlines->clear(cleared);
        // Set again: only the newer moment counts.
        f.deadlines->set(replaced, 300ms);
        // A shorter length set later comes first, and moves the timer forward.
        f.deadlines->set(shorter, 120ms);
        EXPECT_TRUE(f.deadlines->isSet(replaced));
        EXPECT_FALSE(f.deadlines->isSet(cleared));
    });
    // Set after the timer came due with nothing left: it is set again.
    f.at(750ms, [&] { f.deadlines->set(late, 150ms); });
    f.io.run_for(1500ms);

    const std::vector<std::pair<std::string, std::chrono::milliseconds>> expected = {
        {"shorter", 180ms}, {"first", 300ms}, {"second", 360ms}, {"replaced", 360ms}, {"chained", 390ms},
        {"late", 900ms}};
    ASSERT_EQ(expected.size(), f.due.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i].first, f.due[i].first);
        EXPECT_GE(f.due[i].second, expected[i].second) << expected[i].first;
        // Loose: the machine may be loaded; a timer that is never set again would be seconds late.
        EXPECT_LT(f.due[i].second, expected[i].second + 300ms) << expected[i].first;
    }
    EXPECT_FALSE(f.deadlines->isSet(first));
}

TEST(FixedDeadlinesTest, ATargetDestroyedWhileSetLeavesTheListAndOneThatOutlivesTheListIsLetGo) {
    Fixture f;
    Fixture::Target kept(f, "kept");
    std::optional<Fixture::Target> gone(std::in_place, f, "gone");
    f.at(0ms, [&] {
        f.deadlines->set(*gone, 40ms);
        f.deadlines->set(kept, 60ms);
        gone.reset();
    });
    f.io.run_for(200ms);
    ASSERT_EQ(1u, f.due.size());
    EXPECT_EQ("kept", f.due[0].first);

    Fixture::Target outliving(f, "outliving");
    f.deadlines->set(outliving, 10s);
    f.deadlines.reset();
    // Its destructor finds no list to leave; the sanitizer build sees any use of the freed one.
}

} // namespace
