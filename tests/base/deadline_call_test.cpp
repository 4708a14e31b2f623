#include "base/deadline_call.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "testing/eventually.h"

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

using testing::eventually;

TEST(DeadlineCall, GivesTheValueOrSaysHowTheCallEnded) {
    {
        auto outcome = callUntilStopped([] { return std::string("value"); }, StopSource().get_token());
        ASSERT_TRUE(outcome.returned());
        EXPECT_EQ(std::move(outcome).value(), "value");
    }
    {
        auto outcome =
            callUntilStopped([]() -> int { throw std::runtime_error("collector broke"); }, StopSource().get_token());
        EXPECT_EQ(outcome.end(), CallEnd::Threw);
        EXPECT_EQ(outcome.failure(), "collector broke");
    }
    {
        StopSource stopped;
        stopped.request_stop();
        std::atomic<int> calls{0};
        auto outcome = callUntilStopped([&calls] { return ++calls; }, stopped.get_token());
        EXPECT_EQ(outcome.end(), CallEnd::Stopped);
        EXPECT_EQ(calls.load(), 0) << "a stop that came first starts nothing";
    }
}

// The caller is let go at the stop while the call still blocks; the call
// then finishes on its own and nothing it uses has gone.
TEST(DeadlineCall, LetsTheCallerGoWhileTheCallFinishesUnobserved) {
    HeldCall held;
    StopSource stop;
    // The call itself asks for the stop once it runs, so the caller is surely
    // waiting on a call in flight when the stop comes.
    auto outcome = callUntilStopped(held.call(stop, true), stop.get_token());
    EXPECT_EQ(outcome.end(), CallEnd::Stopped);
    EXPECT_EQ(held.returns->load(), 0);
    held.release.fire();
    EXPECT_TRUE(eventually([&] { return held.returns->load() == 1; }));
}

} // namespace
} // namespace kestrune::base
