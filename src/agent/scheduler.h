#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/timer_pool.h"
#include "platform/stop.h"
#include "platform/sync.h"
#include "protocol/types.h"

namespace kestrune::agent {

// No assignment runs more often than this, whatever its IntervalSec says.
inline constexpr std::chrono::seconds kMinimumInterval{10};

// The period of an assignment: IntervalSec units of `unit`, at least
// `minimum`. Values too large for a 64-bit nanosecond count saturate, so a
// huge interval stays huge instead of wrapping into a short one.
std::chrono::nanoseconds assignmentInterval(std::int64_t intervalSec,
                                            std::chrono::nanoseconds unit = std::chrono::seconds(1),
                                            std::chrono::nanoseconds minimum = kMinimumInterval);

// The tick rule of an assignment: ticks fall on a grid of `interval` steps;
// a tick that falls while a run is in progress waits (at most one does, the
// others are dropped), so an overrunning check runs again as soon as it ends
// and then returns to the grid.
struct NextRun {
    platform::Clock::time_point at;   // when the next run starts
    platform::Clock::time_point tick; // the tick it answers
    platform::Clock::time_point grid; // the first tick after that one
};
// `grid` is the next unconsumed tick.
NextRun nextRun(platform::Clock::time_point grid, platform::Clock::time_point now, std::chrono::nanoseconds interval);

// The first tick of a task whose grid passes through `origin`: the earliest
// grid point not before `now`, when its immediate first run ended. Ticks
// before that fell before the task had a ticker, and are not owed.
platform::Clock::time_point firstTick(platform::Clock::time_point origin, platform::Clock::time_point now,
                                      std::chrono::nanoseconds interval);

// Where the grid of the `index`-th of `count` tasks of one list starts,
// `interval` after a list arrived at `listStart`: the grids are spread evenly
// over one interval, so that a list's checks do not all fall due at once
// every period. When the interval is a whole number of `beat`s, the origin is
// rounded up to a beat after `listStart`: the checks due in one beat then
// run together, which wakes the host once per beat instead of once per check.
// The last task's grid starts a whole interval after the list.
platform::Clock::time_point gridOrigin(platform::Clock::time_point listStart, std::size_t index, std::size_t count,
                                       std::chrono::nanoseconds interval,
                                       std::chrono::nanoseconds beat = std::chrono::nanoseconds::zero());

// The beat of a list that starts `checksPerSecond` checks a second: the
// longest of `shortest`, 2·shortest, 4·shortest, ... up to `longest` that
// keeps at most `checksPerBeat` checks in one beat. A light list wakes the
// host seldom; a heavy one keeps each beat's burst, and so its lateness,
// short. Every beat costs a chain of thread wake-ups (timer, worker, session
// writer, socket I/O), and on the virtual machine measured a wake-up cost
// more CPU than a whole TCP check: a beat of 250 quick checks started them
// within about 15 ms of their tick (p99) while waking the host half as often
// as beats of 125.
std::chrono::nanoseconds listBeat(double checksPerSecond, std::chrono::nanoseconds shortest,
                                  std::chrono::nanoseconds longest, double checksPerBeat);

struct SchedulerOptions {
    using RunFn =
        std::function<protocol::CheckResultPayload(const protocol::AgentAssignmentConfig&, platform::StopToken)>;
    // One run of one assignment; empty means check::Run.
    RunFn run;
    // How long one IntervalSec unit lasts, and the shortest period.
    std::chrono::nanoseconds unit = std::chrono::seconds(1);
    std::chrono::nanoseconds minimumInterval = kMinimumInterval;
    // Ticks fall on beats (see gridOrigin) of `beat` or a longer one, up to
    // `longestBeat`, chosen per list by listBeat; a zero beat spreads them
    // without rounding.
    std::chrono::nanoseconds beat = std::chrono::milliseconds(250);
    std::chrono::nanoseconds longestBeat = std::chrono::seconds(1);
    double checksPerBeat = 250;
    TimerPoolOptions pool;
    // Called as each tick-driven run starts, with its tick (measurements).
    std::function<void(platform::Clock::time_point tick, platform::Clock::time_point start)> observeStart;
};

// Runs one periodic task per assignment and hands every result, alone in a
// "results" message, to `send`.
//
// Each list replaces the previous one as a whole: the running generation is
// cancelled and every assignment of the new list runs at once, then once per
// interval, on grids spread over the interval (gridOrigin). Runs of one assignment never overlap; runs of different
// assignments proceed in parallel. A run still in progress when its
// generation is cancelled is told to stop; its result is sent only when the
// check finished anyway (a "down" caused by the stop itself is not a result).
class Scheduler {
public:
    using SendFn = std::function<void(protocol::AgentToServerMessage)>;
    // `send` must stay callable until the scheduler is destroyed.
    Scheduler(platform::Scope agentScope, SendFn send, SchedulerOptions options = {});
    // Cancels everything and waits for runs in progress, which stop early.
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Replaces every running assignment with `assignments`. Returns after the
    // new tasks are started, without waiting for any check.
    void onConfig(std::vector<protocol::AgentAssignmentConfig> assignments);

    TimerPool::Stats poolStats() const { return pool_->stats(); }

    struct Context;
    class Generation;
    class Task;

private:
    platform::Scope agentScope_;
    std::shared_ptr<Context> context_;
    std::chrono::nanoseconds unit_;
    std::chrono::nanoseconds minimumInterval_;
    std::chrono::nanoseconds beat_;
    std::chrono::nanoseconds longestBeat_;
    double checksPerBeat_;
    std::unique_ptr<TimerPool> pool_;
    std::mutex schedMu_;
    std::shared_ptr<Generation> current_;
};

} // namespace kestrune::agent
