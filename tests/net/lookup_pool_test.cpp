#include "net/lookup_pool.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/eventually.h"

namespace kestrune::net {
namespace {

using namespace std::chrono_literals;
using Clock = base::Clock;

// A lookup that blocks until the test lets it go, as a silent resolver
// does; it counts its returns so a test can see one finish unobserved.
struct HeldLookup {
    base::Signal release;
    std::shared_ptr<std::atomic<int>> begun = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> returns = std::make_shared<std::atomic<int>>(0);

    auto lookup() const {
        return [release = release, begun = begun, returns = returns] {
            begun->fetch_add(1);
            base::waitForStop(release.token());
            returns->fetch_add(1);
            return std::string("late");
        };
    }
};

using testing::eventually;

TEST(LookupPool, GivesTheAnswerOrSaysWhyNot) {
    LookupPool pool(2);
    const auto later = Clock::now() + 1h;
    const auto answered = waitForLookup(pool, [] { return 42; }, later, {});
    ASSERT_EQ(answered.end, LookupEnd::Answered);
    EXPECT_EQ(*answered.answer, 42);

    base::StopSource stopped;
    stopped.request_stop();
    std::atomic<int> calls{0};
    const auto cancelled = waitForLookup(
        pool, [&calls] { return ++calls; }, later, stopped.get_token());
    EXPECT_EQ(cancelled.end, LookupEnd::Stopped);
    EXPECT_EQ(calls.load(), 0) << "a stop that came first starts nothing";
}

// The caller goes at its deadline or its stop while the resolver still
// blocks; the lookup then finishes on its own thread. A lookup whose caller
// gave up while it waited for a thread never runs, so a resolver that hangs
// holds the pool's threads and no more.
TEST(LookupPool, CallersGoAtTheirLimitWhileTheLookupFinishesUnobserved) {
    LookupPool pool(1);
    HeldLookup held;
    base::StopSource stop;
    std::thread stopper([&] {
        ASSERT_TRUE(eventually([&] { return held.begun->load() == 1; }));
        stop.request_stop();
    });
    const auto stopped = waitForLookup(pool, held.lookup(), Clock::now() + 1h, stop.get_token());
    stopper.join();
    EXPECT_EQ(stopped.end, LookupEnd::Stopped);

    // The one thread is still held: this one waits for its turn past its limit.
    std::atomic<int> queuedRuns{0};
    const auto queued = waitForLookup(pool, [&queuedRuns] { return ++queuedRuns; }, Clock::now() + 50ms, {});
    EXPECT_EQ(queued.end, LookupEnd::TimedOut);

    held.release.fire();
    EXPECT_TRUE(eventually([&] { return held.returns->load() == 1; }));
    // The thread is free again: a new lookup runs, the abandoned one did not.
    const auto after = waitForLookup(pool, [] { return 7; }, Clock::now() + 1h, {});
    ASSERT_EQ(after.end, LookupEnd::Answered);
    EXPECT_EQ(queuedRuns.load(), 0);
}

} // namespace
} // namespace kestrune::net
