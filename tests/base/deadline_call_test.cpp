#include "base/deadline_call.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace kestrune::base {
namespace {

using namespace std::chrono_literals;

// A call that blocks until the test lets it go, as the system resolver
// blocks; it counts its returns so a test can see one finish unobserved.
struct HeldCall {
    Signal release;
    std::shared_ptr<std::atomic<int>> returns = std::make_shared<std::atomic<int>>(0);

    auto call(StopSource stopWhenBegun = {}, bool stopFirst = false) const {
        return [release = release, returns = returns, stopWhenBegun, stopFirst] {
            if (stopFirst) {
                stopWhenBegun.request_stop();
            }
            waitForStop(release.token());
            returns->fetch_add(1);
            return std::string("late");
        };
    }
};

template <class Predicate>
bool eventually(Predicate predicate) {
    const auto until = Clock::now() + 10s;
    while (!predicate()) {
        if (Clock::now() > until) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

TEST(DeadlineCall, GivesTheValueOrSaysHowTheCallEnded) {
    const auto later = Clock::now() + 1h;
    {
        auto outcome = callWithin([] { return 42; }, later);
        ASSERT_EQ(outcome.end(), CallEnd::Returned);
        EXPECT_EQ(outcome.value(), 42);
    }
    {
        auto outcome = callUntilStopped([] { return std::string("value"); }, StopSource().get_token());
        ASSERT_TRUE(outcome.returned());
        EXPECT_EQ(std::move(outcome).value(), "value");
    }
    {
        auto outcome = callWithin([]() -> int { throw std::runtime_error("resolver broke"); }, later);
        EXPECT_EQ(outcome.end(), CallEnd::Threw);
        EXPECT_EQ(outcome.failure(), "resolver broke");
    }
    {
        StopSource stopped;
        stopped.request_stop();
        std::atomic<int> calls{0};
        auto outcome = callWithin([&calls] { return ++calls; }, later, stopped.get_token());
        EXPECT_EQ(outcome.end(), CallEnd::Stopped);
        EXPECT_EQ(calls.load(), 0) << "a stop that came first starts nothing";
    }
}

// The caller is let go at the deadline or the stop while the call still
// blocks; the call then finishes on its own and nothing it uses has gone.
TEST(DeadlineCall, LetsTheCallerGoWhileTheCallFinishesUnobserved) {
    struct Case {
        const char* name;
        bool stop;
        bool withDeadline;
        CallEnd expected;
    };
    for (const auto& c : {Case{"deadline", false, true, CallEnd::TimedOut},
                          Case{"stop before the deadline", true, true, CallEnd::Stopped},
                          Case{"stop without a deadline", true, false, CallEnd::Stopped}}) {
        HeldCall held;
        StopSource stop;
        // The call itself asks for the stop once it runs, so the caller is
        // surely waiting on a call in flight when the stop comes.
        auto outcome = c.withDeadline
                           ? callWithin(held.call(stop, c.stop), c.stop ? Clock::now() + 1h : Clock::now(),
                                        stop.get_token())
                           : callUntilStopped(held.call(stop, c.stop), stop.get_token());
        EXPECT_EQ(outcome.end(), c.expected) << c.name;
        EXPECT_EQ(held.returns->load(), 0) << c.name;
        held.release.fire();
        EXPECT_TRUE(eventually([&] { return held.returns->load() == 1; })) << c.name;
    }
}

} // namespace
} // namespace kestrune::base
