#include "agent/run_workers.h"

#include <atomic>

#include <gtest/gtest.h>

#include "testing/latch.h"

namespace kestrune::agent {
namespace {

// Runs that block until every one of them has started: they can only all
// finish when none waits behind another.
TEST(RunWorkers, RunsThatBlockNeverHoldBackTheOnesQueuedBehindThem) {
    constexpr int kRuns = 12;
    testing::Latch allStarted(kRuns);
    std::atomic<int> finished{0};
    {
        RunWorkers workers;
        for (int i = 0; i < kRuns; ++i) {
            workers.submit([&] {
                allStarted.arrive_and_wait();
                ++finished;
            });
        }
        allStarted.wait();
        EXPECT_GE(workers.stats().threads, static_cast<std::size_t>(kRuns));
    }
    EXPECT_EQ(finished.load(), kRuns);
}

TEST(RunWorkers, EveryQueuedRunFinishesAndAThrowingRunLeavesTheWorkersWorking) {
    std::atomic<int> finished{0};
    {
        RunWorkers workers;
        workers.submit([] { throw std::runtime_error("boom"); });
        for (int i = 0; i < 200; ++i) {
            workers.submit([&] { ++finished; });
        }
    } // the destructor lets every queued run finish
    EXPECT_EQ(finished.load(), 200);
}

} // namespace
} // namespace kestrune::agent
