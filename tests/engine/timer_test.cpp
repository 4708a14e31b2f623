/*
 * Runs timers on real engines and checks their order, cancelling, re-arming, throwing handlers and
 * lifetimes. The test thread arms the timers and polls until the expected number of firings is in,
 * while the handlers run on engine threads, so what both sides touch is behind a mutex or atomic.
 * Handlers keep references to the test's locals, so those must outlive the timers that use them.
 */
#include "engine/timer.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "testing/eventually.h"

namespace kestrune::engine {
namespace {

using namespace std::chrono_literals;
using base::Clock;
using testing::eventually;

// What fired, in order, with the time and thread it fired on.
struct Firings {
    struct Firing {
        int id;
        Clock::time_point at;
        std::thread::id thread;
    };
    std::mutex mutex;
    std::vector<Firing> list;

    // The handler keeps a pointer to this object, which must therefore stay in place while a timer
    // can fire. The clock is read under the lock, so entries are stamped in the order they are
    // appended.
    std::function<void()> record(int id) {
        return [this, id] {
            std::lock_guard lock(mutex);
            list.push_back({id, Clock::now(), std::this_thread::get_id()});
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return list.size();
    }
};

// Ids give the expected position, and 99 must not appear. Its due time of 40ms, like the replaced
// one of 10ms, lies before the last firing at 80ms, so a wrong firing would normally show up in
// the list.
TEST(EngineTimer, FiresInDueOrderNeverEarlyAndNotWhenCancelledOrReplaced) {
    Engine engine;
    Firings firings;
    Timer late(engine, firings.record(3));
    Timer cancelled(engine, firings.record(99));
    Timer soon(engine, firings.record(2));
    Timer overdue(engine, firings.record(1));
    Timer moved(engine, firings.record(4));
    const auto base = Clock::now();
    late.at(base + 60ms);
    cancelled.at(base + 40ms);
    soon.at(base + 20ms);
    overdue.at(base - 1s);
    moved.at(base + 10ms);
    moved.at(base + 80ms); // replaces the first due time
    EXPECT_TRUE(cancelled.cancel());
    EXPECT_FALSE(cancelled.cancel()) << "nothing left to cancel";
    ASSERT_TRUE(eventually([&] { return firings.count() == 4; }));
    std::lock_guard lock(firings.mutex);
    const auto& list = firings.list;
    ASSERT_EQ(list.size(), 4u);
    const int expectedOrder[] = {1, 2, 3, 4};
    // Lower bounds only, since a busy machine may fire late. The overdue timer is held to base
    // itself, because it was armed after base was taken.
    const std::chrono::milliseconds dueAfter[] = {0ms, 20ms, 60ms, 80ms};
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].id, expectedOrder[i]);
        EXPECT_GE(list[i].at, base + dueAfter[i]) << "timer " << list[i].id << " fired early";
        EXPECT_NE(list[i].thread, std::this_thread::get_id()) << "handlers run on an engine thread";
    }
}

// The scheduler's shape: thousands of timers, each re-armed from its own
// handler, every one firing once per arming.
TEST(EngineTimer, ThousandsRearmedFromTheirHandlersEachFireOncePerArming) {
    constexpr int kTimers = 5000;
    constexpr int kRounds = 3;
    for (const unsigned threads : {1u, 3u}) {
        Engine engine(EngineOptions{.threads = threads});
        std::vector<std::atomic<int>> fired(kTimers);
        std::vector<std::unique_ptr<Timer>> timers(kTimers);
        for (int i = 0; i < kTimers; ++i) {
            // The handler finds its own timer through the vector, so arming waits for the next
            // loop, when every slot is filled.
            timers[i] = std::make_unique<Timer>(engine, [&, i] {
                // The first firing comes from at(), and firings 1 and 2 each re-arm, which makes
                // 3. The delay of i % 7 runs from 0 to 6 microseconds, so many due times crowd
                // together.
                if (++fired[i] < kRounds) {
                    timers[i]->after(std::chrono::microseconds(i % 7));
                }
            });
        }
        for (auto& timer : timers) {
            timer->at(Clock::now());
        }
        ASSERT_TRUE(eventually([&] {
            for (const auto& count : fired) {
                if (count < kRounds) {
                    return false;
                }
            }
            return true;
        })) << threads
            << " threads";
        // The wait above accepts 3 or more; this check also catches a surplus firing.
        for (const auto& count : fired) {
            ASSERT_EQ(count.load(), kRounds) << threads << " threads";
        }
        timers.clear();
    }
}

TEST(EngineTimer, AThrowingHandlerLeavesTheQueueWorking) {
    Engine engine;
    Firings firings;
    Timer thrower(engine, [] { throw std::runtime_error("boom"); });
    // Due 5ms after the throw, so its firing shows that the engine outlived the exception.
    Timer after(engine, firings.record(1));
    thrower.at(Clock::now());
    after.after(5ms);
    ASSERT_TRUE(eventually([&] { return firings.count() == 1; }));
}

TEST(EngineTimer, ATimerDroppedWhilePendingNeverFiresAndOneLeftAfterItsEngineIsInert) {
    Firings firings;
    std::unique_ptr<Timer> leftOver;
    {
        Engine engine;
        {
            Timer dropped(engine, firings.record(1));
            dropped.after(10ms);
        }
        leftOver = std::make_unique<Timer>(engine, firings.record(2));
        leftOver->after(1h);
        // Due at 30ms, after the dropped timer's 10ms, so waiting for this one gives a wrong
        // firing time to show.
        Timer probe(engine, firings.record(3));
        probe.after(30ms);
        ASSERT_TRUE(eventually([&] { return firings.count() == 1; }));
    }
    // The engine has gone: arming and cancelling change nothing and fire
    // nothing.
    leftOver->after(0ms);
    // The one-hour arming never fired, yet nothing is left to cancel once the engine is gone.
    EXPECT_FALSE(leftOver->cancel());
    leftOver.reset();
    std::lock_guard lock(firings.mutex);
    ASSERT_EQ(firings.list.size(), 1u);
    EXPECT_EQ(firings.list[0].id, 3);
}

} // namespace
} // namespace kestrune::engine
