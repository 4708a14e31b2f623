#pragma once

// Runs jobs at their due time on an elastic set of worker threads, so that
// thousands of periodic checks cost a handful of threads instead of one each.
//
// A due job goes to an idle worker at once; jobs falling due together share
// one woken worker at first (see `slack`). When every worker is busy, the
// job waits only while some worker has just started its job (quick jobs free
// their thread soon); workers stuck longer than `stallAfter` count as blocked
// and the pool adds threads, so any number of jobs can be in flight. Idle
// workers end after `idleTimeout`; the most recently idle worker is reused
// first so that the others can retire.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/sync.h"

namespace kestrune::agent {

class TimerJob {
public:
    virtual ~TimerJob() = default;
    // Runs on a worker thread, or on the timer thread itself when quick().
    // Exceptions are caught and logged.
    virtual void run() = 0;
    // True for a job that only starts work elsewhere and returns within
    // microseconds: it runs on the timer thread, waking no worker.
    virtual bool quick() const { return false; }
};

struct TimerPoolOptions {
    std::chrono::nanoseconds idleTimeout = std::chrono::seconds(10);
    std::chrono::nanoseconds stallAfter = std::chrono::milliseconds(10);
    // Threads added per stall period at most. A machine short of CPU makes
    // busy workers look blocked; unbounded growth would then feed on itself.
    std::size_t growthPerStall = 4;
    // The timer wakes at most once per this period: jobs falling due within
    // it start together, up to this much late, and the first worker woken
    // takes the others after its own job (idle workers join in when it is
    // slow). Fewer wake-ups for a little lateness.
    std::chrono::nanoseconds slack = std::chrono::milliseconds(4);
};

class TimerPool {
public:
    using Clock = base::Clock;
    // Identifies one scheduled run, for cancel().
    struct Handle {
        Clock::time_point due{};
        std::uint64_t sequence = 0;
        auto operator<=>(const Handle&) const = default;
    };

    explicit TimerPool(TimerPoolOptions options = {});
    // Drops every job not yet started and waits for running jobs to return.
    ~TimerPool();
    TimerPool(const TimerPool&) = delete;
    TimerPool& operator=(const TimerPool&) = delete;

    // Runs `job` once at `due` (at once when due is not in the future).
    Handle schedule(Clock::time_point due, std::shared_ptr<TimerJob> job);
    // Removes a scheduled run that has not started. False when it already ran,
    // is running, or was never scheduled.
    bool cancel(const Handle& handle);

    struct Stats {
        std::size_t threads = 0;     // worker threads alive
        std::size_t peakThreads = 0; // most alive at once
        std::size_t busy = 0;        // running a job now
        std::size_t scheduled = 0;   // waiting for their due time
    };
    Stats stats() const;

private:
    struct Core;
    std::shared_ptr<Core> core_;
    std::jthread timer_;
};

} // namespace kestrune::agent
