#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/run_workers.h"
#include "base/stop.h"
#include "base/sync.h"
#include "check/limits.h"
#include "protocol/sender.h"
#include "protocol/types.h"

namespace kestrune::engine {
class Engine;
}
namespace kestrune::check {
class Checker;
}

namespace kestrune::agent {

// No assignment runs more often than this, whatever its IntervalSec says.
inline constexpr std::chrono::seconds kMinimumInterval{10};

// The period of an assignment: IntervalSec units of `unit`, at least
// `minimum`. Values too large for a 64-bit nanosecond count saturate, so a
// huge interval stays huge instead of wrapping into a short one.
std::chrono::nanoseconds assignmentInterval(std::int64_t intervalSec,
                                            std::chrono::nanoseconds unit = std::chrono::seconds(1),
                                            std::chrono::nanoseconds minimum = kMinimumInterval);

// The tick rule of an assignment: its ticker starts when the first run has
// ended, and ticks fall every `interval` after that. A tick that falls while
// a run is in progress waits (at most one does, the others are dropped), so an
// overrunning check runs again as soon as it ends and then returns to the
// ticker's own schedule.
struct NextRun {
    base::Clock::time_point at;   // when the next run starts
    base::Clock::time_point tick; // the tick it answers
    base::Clock::time_point grid; // the first tick after that one
};
// `grid` is the next unconsumed tick.
NextRun nextRun(base::Clock::time_point grid, base::Clock::time_point now, std::chrono::nanoseconds interval);

struct SchedulerOptions {
    using RunFn = std::function<protocol::CheckResultPayload(const protocol::AgentAssignmentConfig&, base::StopToken)>;
    using Done = std::function<void(protocol::CheckResultPayload)>;
    using StartFn = std::function<void(const protocol::AgentAssignmentConfig&, base::StopToken, Done)>;
    // One run of one assignment, reporting through `done` (exactly once, on
    // any thread). Empty means the check dispatcher on `engine`.
    StartFn start;
    // The engine the checks wait on; it must outlive the scheduler. Null
    // means an engine of the scheduler's own.
    engine::Engine* engine = nullptr;
    // A blocking run in its place (tests); used when `start` is empty. Each
    // runs on a worker thread of the scheduler's own.
    RunFn run;
    // How long one IntervalSec unit lasts, and the shortest period.
    std::chrono::nanoseconds unit = std::chrono::seconds(1);
    std::chrono::nanoseconds minimumInterval = kMinimumInterval;
    // The community of SNMP assignments that name none (check dispatcher
    // only); empty for "public".
    std::string snmpCommunity;
    // The most assignments one list may hold; the rest are answered "down".
    std::size_t maxAssignments = check::kMaxAssignments;
    // Called as each tick-driven run starts, with its tick (measurements).
    std::function<void(base::Clock::time_point tick, base::Clock::time_point start)> observeStart;
};

// Runs one periodic task per assignment and sends every result, alone in a
// "results" message, through the outbox. The check dispatcher's tasks read
// their assignment once, when its list arrives (check::PreparedCheck), and
// write each message from a head encoded then (wsSender::SendResult). Each
// task waits for its next run on
// an engine timer (engine/timer.h) and starts the run on the engine thread
// that timer fires on; the check then waits on the engine (or, for HTTP, on
// the HTTP client), holding no thread, and the run ends when that reports.
//
// Each list replaces the previous one as a whole: the running generation is
// cancelled and every assignment of the new list runs at once, then once per
// interval counted from the end of that first run. Runs of one assignment
// never overlap; runs of different assignments proceed in parallel.
//
// A replaced generation ends at its tasks' next wait: a run in progress
// completes and its result is sent, whatever it says. Stopping the agent (or
// destroying the scheduler) is different: runs in flight are told to stop at
// once and their results are dropped, since a check cut short has observed
// nothing worth reporting.
class Scheduler {
public:
    // `outbox` must outlive the scheduler.
    Scheduler(base::Scope agentScope, protocol::wsSender& outbox, SchedulerOptions options = {});
    // Stops every run in flight (their results are dropped) and waits for
    // them to return; nothing is sent after it returns.
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Replaces every running assignment with `assignments`. Returns after the
    // new tasks are started, without waiting for any check.
    void onConfig(std::vector<protocol::AgentAssignmentConfig> assignments);

    // The worker threads blocking runs (SchedulerOptions::run) have used;
    // none for the checks the engine carries.
    RunWorkers::Stats poolStats() const { return workers_.stats(); }
    // Runs started and not yet ended.
    std::size_t runsInFlight() const;

    struct Context;
    class Generation;
    class Task;

private:
    // A child of the agent's scope: the scheduler's own stop, which the
    // destructor uses when the agent has not stopped it already.
    base::Scope scope_;
    std::shared_ptr<Context> context_;
    std::chrono::nanoseconds unit_;
    std::chrono::nanoseconds minimumInterval_;
    std::size_t maxAssignments_;
    // The engine goes last: the tasks' timers and the runs in flight use it.
    std::unique_ptr<engine::Engine> ownEngine_;
    engine::Engine* engine_ = nullptr;
    std::unique_ptr<check::Checker> checker_;
    RunWorkers workers_;
    std::mutex schedMu_;
    std::shared_ptr<Generation> current_;
};

} // namespace kestrune::agent
