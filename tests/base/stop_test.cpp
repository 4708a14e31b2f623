#include "base/stop.h"

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "testing/eventually.h"

namespace kestrune::base {
namespace {

using namespace std::chrono_literals;

using testing::eventually;

TEST(StopToken, CallbacksRunOnceWhetherRegisteredBeforeOrAfterTheStop) {
    StopSource source;
    int before = 0;
    int after = 0;
    StopCallback early(source.get_token(), [&] { ++before; });
    EXPECT_FALSE(source.get_token().stop_requested());
    EXPECT_TRUE(source.request_stop());
    EXPECT_FALSE(source.request_stop()) << "only the first request makes the stop";
    EXPECT_EQ(before, 1);
    StopCallback late(source.get_token(), [&] { ++after; });
    EXPECT_EQ(after, 1) << "registered after the stop: runs at once";
    EXPECT_TRUE(source.get_token().stop_requested());
}

TEST(StopToken, ATokenWithoutSourceNeverStops) {
    StopToken none;
    bool ran = false;
    {
        StopCallback callback(none, [&] { ran = true; });
    }
    EXPECT_FALSE(none.stop_possible());
    EXPECT_FALSE(none.stop_requested());
    EXPECT_FALSE(ran);
}

TEST(StopToken, ACallbackDestroyedBeforeTheStopNeverRuns) {
    StopSource source;
    bool ran = false;
    {
        StopCallback callback(source.get_token(), [&] { ran = true; });
    }
    source.request_stop();
    EXPECT_FALSE(ran);
}

TEST(StopToken, DestroyingACallbackWaitsForItsRunOnAnotherThread) {
    StopSource source;
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> returned{false};
    std::atomic<bool> destroyed{false};
    std::atomic<bool> returnedBeforeDestroyed{false};
    // The optional lets another thread choose the moment of destruction, and std::function gives
    // the callback a type that can be named before its lambda exists.
    std::optional<StopCallback<std::function<void()>>> callback;
    callback.emplace(source.get_token(), std::function<void()>([&] {
                         entered = true;
                         while (!release) {
                             std::this_thread::sleep_for(1ms);
                         }
                         // The callback's last step: if reset() below came back earlier, returned
                         // would still be false when the destroyer copies it.
                         returned = true;
                     }));
    std::jthread stopper([&] { source.request_stop(); });
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    std::jthread destroyer([&] {
        callback.reset();
        returnedBeforeDestroyed = returned.load();
        destroyed = true;
    });
    // Gives a destructor that does not wait the time to show itself. A destroyer thread that is
    // slow to start can only let this check pass, not fail it wrongly.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(destroyed) << "the destructor returned while its callback was still running";
    release = true;
    ASSERT_TRUE(eventually([&] { return destroyed.load(); }));
    EXPECT_TRUE(returnedBeforeDestroyed);
}

TEST(StopToken, ACallbackMayDestroyItsOwnRegistration) {
    StopSource source;
    std::optional<StopCallback<std::function<void()>>> callback;
    callback.emplace(source.get_token(), std::function<void()>([&] { callback.reset(); }));
    source.request_stop(); // would wait for itself forever if it did not know its own thread
    EXPECT_FALSE(callback.has_value());
}

// Many waiters ending together as one stop runs their callbacks: the shape of
// every cancelled check run. Each round must end; a lost wake-up hangs here.
TEST(StopToken, WaitersEndingTogetherNeverHang) {
    for (int round = 0; round < 200; ++round) {
        Scope agent;
        const Scope generation = agent.child();
        std::vector<std::jthread> waiters;
        for (int i = 0; i < 3; ++i) {
            waiters.emplace_back([token = generation.token()] { waitForStop(token); });
        }
        // Cancelling the parent stops the child's token that the waiters hold. It has to come
        // before the round ends, where the jthreads join.
        agent.cancel();
    }
}

TEST(StopCondition, WaitEndsOnNotifyOnStopOrAtTheDeadline) {
    std::mutex mutex;
    StopCondition condition;
    bool ready = false;

    std::jthread notifier([&] {
        std::this_thread::sleep_for(10ms);
        // ready changes under the mutex, so the change cannot fall between the waiter's test of it
        // and its going to sleep, where the notification would be lost.
        std::lock_guard lock(mutex);
        ready = true;
        condition.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(condition.wait(lock, StopToken{}, [&] { return ready; }));
        EXPECT_TRUE(lock.owns_lock());
    }

    StopSource stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(10ms);
        stop.request_stop();
    });
    {
        std::unique_lock lock(mutex);
        // The predicate never holds, so only the stop can end this wait, and the result is false.
        // The mutex is held again even then.
        EXPECT_FALSE(condition.wait(lock, stop.get_token(), [] { return false; }));
        EXPECT_TRUE(lock.owns_lock());
        const auto start = Clock::now();
        // An empty token and a false predicate leave the deadline as the only way out.
        EXPECT_FALSE(condition.wait_until(lock, StopToken{}, start + 20ms, [] { return false; }));
        EXPECT_GE(Clock::now(), start + 20ms);
    }
}

} // namespace
} // namespace kestrune::base
