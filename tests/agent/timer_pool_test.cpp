#include "agent/timer_pool.h"

#include <atomic>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/eventually.h"
#include "testing/latch.h"

namespace kestrune::agent {
namespace {

using namespace std::chrono_literals;
using Clock = base::Clock;

class FunctionJob : public TimerJob {
public:
    explicit FunctionJob(std::function<void()> body) : body_(std::move(body)) {}
    void run() override { body_(); }

private:
    std::function<void()> body_;
};

std::shared_ptr<TimerJob> job(std::function<void()> body) { return std::make_shared<FunctionJob>(std::move(body)); }

using testing::eventually;

TEST(TimerPool, RunsJobsNoEarlierThanDueAndNotWhenCancelled) {
    TimerPool pool;
    std::mutex mutex;
    std::vector<std::pair<int, Clock::time_point>> ran;
    auto record = [&](int id) {
        return job([&, id] {
            std::lock_guard lock(mutex);
            ran.emplace_back(id, Clock::now());
        });
    };
    const auto base = Clock::now();
    pool.schedule(base + 60ms, record(3));
    const auto cancelled = pool.schedule(base + 40ms, record(99));
    pool.schedule(base + 20ms, record(2));
    pool.schedule(base - 1s, record(1));
    EXPECT_TRUE(pool.cancel(cancelled));
    EXPECT_FALSE(pool.cancel(cancelled));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return ran.size() == 3;
    }));
    std::this_thread::sleep_for(40ms);
    std::lock_guard lock(mutex);
    ASSERT_EQ(ran.size(), 3u);
    EXPECT_EQ(ran[0].first, 1);
    EXPECT_EQ(ran[1].first, 2);
    EXPECT_EQ(ran[2].first, 3);
    EXPECT_GE(ran[1].second, base + 20ms);
    EXPECT_GE(ran[2].second, base + 60ms);
}

TEST(TimerPool, BlockedJobsAllRunAtOnceAndIdleThreadsRetire) {
    TimerPoolOptions options;
    options.idleTimeout = 50ms;
    options.stallAfter = 2ms;
    TimerPool pool(options);
    constexpr int kJobs = 64;
    testing::Latch allStarted(kJobs);
    testing::Latch release(1);
    for (int i = 0; i < kJobs; ++i) {
        pool.schedule(Clock::now(), job([&] {
                          allStarted.count_down();
                          release.wait();
                      }));
    }
    allStarted.wait(); // would hang if the pool capped the jobs in flight
    EXPECT_EQ(pool.stats().busy, static_cast<std::size_t>(kJobs));
    release.count_down();
    ASSERT_TRUE(eventually([&] { return pool.stats().threads == 0; }));
    EXPECT_GE(pool.stats().peakThreads, static_cast<std::size_t>(kJobs));
}

TEST(TimerPool, ASlowJobDoesNotHoldBackOthersDue) {
    // Declared before the pool, whose destruction waits for the slow job
    // still returning from its wait on `release`.
    testing::Latch release(1);
    std::atomic<int> quick{0};
    TimerPoolOptions options;
    options.stallAfter = 2ms;
    TimerPool pool(options);
    pool.schedule(Clock::now(), job([&] { release.wait(); }));
    for (int i = 0; i < 20; ++i) {
        pool.schedule(Clock::now() + std::chrono::milliseconds(i), job([&] { ++quick; }));
    }
    EXPECT_TRUE(eventually([&] { return quick == 20; }));
    release.count_down();
}

// Starts `count` workers and lets them go idle.
void warmUp(TimerPool& pool, int count) {
    testing::Latch started(count);
    testing::Latch release(1);
    for (int i = 0; i < count; ++i) {
        pool.schedule(Clock::now(), job([&] {
                          started.count_down();
                          release.wait();
                      }));
    }
    started.wait();
    release.count_down();
    ASSERT_TRUE(eventually([&] { return pool.stats().busy == 0; }));
}

TEST(TimerPool, JobsDueTogetherShareOneWokenWorker) {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> ran{0};
    TimerPoolOptions options;
    options.stallAfter = 10s; // nothing here counts as blocked
    TimerPool pool(options);
    warmUp(pool, 4);
    const auto due = Clock::now() + 20ms;
    for (int i = 0; i < 20; ++i) {
        pool.schedule(due, job([&] {
                          std::lock_guard lock(mutex);
                          threads.insert(std::this_thread::get_id());
                          ++ran;
                      }));
    }
    ASSERT_TRUE(eventually([&] { return ran == 20; }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(threads.size(), 1u) << "one wake-up for the whole beat, not one per job";
}

TEST(TimerPool, ALongBurstOnOneWorkerGetsAHelperThreadAfterOneStall) {
    // Every job is shorter than the stall period, so the lone worker never
    // counts as blocked; the burst as a whole outlasts one stall period but
    // not the several after which a slow queue gets threads in numbers.
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> ran{0};
    TimerPoolOptions options;
    options.stallAfter = 5ms;
    options.idleTimeout = 20ms;
    TimerPool pool(options);
    const auto due = Clock::now() + 20ms;
    constexpr int kJobs = 15;
    for (int i = 0; i < kJobs; ++i) {
        pool.schedule(due, job([&] {
                          {
                              std::lock_guard lock(mutex);
                              threads.insert(std::this_thread::get_id());
                          }
                          std::this_thread::sleep_for(1ms);
                          ++ran;
                      }));
    }
    ASSERT_TRUE(eventually([&] { return ran == kJobs; }));
    {
        std::lock_guard lock(mutex);
        EXPECT_GE(threads.size(), 2u) << "the burst's tail would wait for the one worker";
    }
    // Workers are detached: letting them retire before the process ends keeps
    // its exit from racing their last steps (under Wine that race crashed).
    EXPECT_TRUE(eventually([&] { return pool.stats().threads == 0; }));
}

TEST(TimerPool, JobsDueBehindABlockedOneAreTakenUpByIdleWorkers) {
    testing::Latch release(1);
    std::atomic<int> quick{0};
    TimerPoolOptions options;
    options.stallAfter = 2ms;
    TimerPool pool(options);
    warmUp(pool, 2);
    const auto due = Clock::now() + 20ms;
    pool.schedule(due, job([&] { release.wait(); }));
    for (int i = 0; i < 5; ++i) {
        pool.schedule(due, job([&] { ++quick; }));
    }
    EXPECT_TRUE(eventually([&] { return quick == 5; })) << "would wait for the blocked job";
    release.count_down();
}

TEST(TimerPool, DestructionDropsPendingJobsAndWaitsForRunningOnes) {
    std::atomic<bool> finished{false};
    std::atomic<bool> pendingRan{false};
    testing::Latch started(1);
    {
        TimerPool pool;
        pool.schedule(Clock::now(), job([&] {
                          started.count_down();
                          std::this_thread::sleep_for(50ms);
                          finished = true;
                      }));
        pool.schedule(Clock::now() + 1h, job([&] { pendingRan = true; }));
        started.wait();
    }
    EXPECT_TRUE(finished);
    EXPECT_FALSE(pendingRan);
}

#ifndef _WIN32
std::size_t threadsOfThisProcess() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator{}));
}

// Workers are joined, not detached: once the pool is gone none of its threads
// is still unwinding, so a process that ends right after cannot race them.
TEST(TimerPool, NoThreadOutlivesThePoolAndRetiredOnesAreJoined) {
    // A sanitizer runtime starts a helper thread of its own with the first
    // thread the process makes: let it do so before counting.
    std::thread([] {}).join();
    const std::size_t before = threadsOfThisProcess();
    {
        TimerPoolOptions options;
        options.idleTimeout = 20ms;
        TimerPool pool(options);
        testing::Latch release(1);
        std::atomic<int> running{0};
        for (int i = 0; i < 8; ++i) {
            pool.schedule(Clock::now(), job([&] {
                              ++running;
                              release.wait();
                          }));
        }
        ASSERT_TRUE(eventually([&] { return running == 8; }));
        release.count_down();
        // Retired workers are joined by the pool while it runs.
        ASSERT_TRUE(eventually([&] { return pool.stats().threads == 0 && threadsOfThisProcess() == before + 1; }))
            << "only the timer thread is left";
        for (int i = 0; i < 8; ++i) {
            pool.schedule(Clock::now(), job([&] { std::this_thread::sleep_for(5ms); }));
        }
    }
    EXPECT_EQ(threadsOfThisProcess(), before);
}
#endif

TEST(TimerPool, AThrowingJobLeavesThePoolWorking) {
    TimerPool pool;
    std::atomic<bool> ran{false};
    pool.schedule(Clock::now(), job([] { throw std::runtime_error("boom"); }));
    pool.schedule(Clock::now() + 5ms, job([&] { ran = true; }));
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

} // namespace
} // namespace kestrune::agent
