#include "agent/scheduler.h"

#include <limits>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <variant>

#include <condition_variable>

#include "base/log.h"
#include "check/checker.h"
#include "check/limits.h"
#include "engine/engine.h"
#include "engine/timer.h"
#include "os/allocator.h"
#include "protocol/result_encoding.h"
#include "protocol/timestamp.h"
#include "session/status.h"

namespace kestrune::agent {
namespace {

using Clock = base::Clock;
using std::chrono::nanoseconds;

Clock::time_point saturatingAdd(Clock::time_point at, nanoseconds span) {
    const auto room = Clock::time_point::max() - at;
    return span >= room ? Clock::time_point::max() : at + std::chrono::duration_cast<Clock::duration>(span);
}

} // namespace

nanoseconds assignmentInterval(std::int64_t intervalSec, nanoseconds unit, nanoseconds minimum) {
    if (intervalSec <= 0) {
        return minimum;
    }
    if (unit.count() > 0 && intervalSec > std::numeric_limits<nanoseconds::rep>::max() / unit.count()) {
        return nanoseconds::max();
    }
    return std::max(unit * intervalSec, minimum);
}

NextRun nextRun(Clock::time_point grid, Clock::time_point now, nanoseconds interval) {
    if (grid > now) {
        return NextRun{grid, grid, saturatingAdd(grid, interval)};
    }
    // Ticks fell while the run was in progress: the first of them is pending,
    // the rest are dropped, and the grid continues after `now`.
    const auto missed = (now - grid) / interval;
    return NextRun{now, grid, saturatingAdd(grid, interval * (missed + 1))};
}

struct Scheduler::Context {
    // The scheduler's own stop: ends runs in flight, whose results are then
    // dropped. A replaced generation never stops a run.
    base::Scope stop;
    // The check dispatcher, whose prepared checks the tasks run; null when
    // a `start` or `run` of the options stands in for it (tests), and then
    // `start` runs each task's assignment as it came.
    const check::Checker* checker = nullptr;
    SchedulerOptions::StartFn start;
    engine::Engine* engine = nullptr;
    protocol::wsSender* outbox = nullptr; // outlives the scheduler
    std::function<void(Clock::time_point, Clock::time_point)> observeStart;

    // Runs started and not yet ended: the scheduler waits for none left
    // before the engine they run on goes. Once `closing`, no run starts.
    mutable std::mutex runsMutex;
    std::condition_variable runsEnded;
    std::size_t runs = 0;
    bool closing = false;

    // Counts a run in unless the scheduler is going or `generation` was
    // replaced; in one step, so the destructor never misses a run that is
    // about to start.
    bool runStarting(const base::Scope& generation) {
        std::lock_guard lock(runsMutex);
        if (closing || generation.cancelled()) {
            return false;
        }
        ++runs;
        return true;
    }
    void runEnded() {
        std::lock_guard lock(runsMutex);
        if (--runs == 0) {
            runsEnded.notify_all();
        }
    }
    void closeAndAwaitRuns() {
        std::unique_lock lock(runsMutex);
        closing = true;
        runsEnded.wait(lock, [&] { return runs == 0; });
    }

    // The ids whose last result was not "ok", for the debug line on each
    // change between ok and not ok. A new assignment counts as ok until its
    // first result; only failing ones cost memory, and only while debug
    // lines are on.
    std::mutex failingMutex;
    std::unordered_set<std::string> failing; // guarded by failingMutex

    void noteStatus(const Generation& generation, const protocol::AgentAssignmentConfig& a,
                    const protocol::CheckResultPayload& result);
    // Forgets the ids that `assignments` no longer lists. Called after the
    // previous generation was cancelled, so that its late results note
    // nothing that outlives this.
    void keepStatusesOf(const std::vector<protocol::AgentAssignmentConfig>& assignments);
};

// The tasks of one assignment list, sharing one cancellation scope. It owns
// its tasks until it is cancelled (each task refers back to it); a task in
// a run is also held by that run.
class Scheduler::Generation {
public:
    Generation(base::Scope scope, std::shared_ptr<Context> context)
        : scope_(std::move(scope)), context_(std::move(context)) {}

    const base::Scope& scope() const { return scope_; }
    Context& context() const { return *context_; }

    void start(const std::shared_ptr<Task>& task);
    // Called by a task after each run: false once the generation is cancelled.
    bool reschedule(Task& task, Clock::time_point at);
    // Cancels the scope, drops every run not yet started and lets go of the
    // tasks.
    void cancel();

private:
    base::Scope scope_;
    std::shared_ptr<Context> context_;
    std::mutex mutex_;
    bool cancelled_ = false;
    std::vector<std::shared_ptr<Task>> tasks_;
};

class Scheduler::Task : public std::enable_shared_from_this<Task> {
public:
    Task(std::shared_ptr<Generation> generation, protocol::AgentAssignmentConfig a, nanoseconds interval)
        : generation_(std::move(generation)), interval_(interval),
          check_(prepare(generation_->context(), std::move(a))) {}

    // Made once the task is owned: the timer's handler holds it weakly.
    void makeTimer(engine::Engine& engine) {
        timer_.emplace(engine, [weak = weak_from_this()] {
            if (const auto self = weak.lock()) {
                self->run();
            }
        });
    }
    engine::Timer& timer() { return *timer_; }

    // On an engine thread, when the timer fires.
    void run() {
        Generation& generation = *generation_;
        Context& context = generation.context();
        // A replaced generation ends here, at the wait between two runs.
        if (!context.runStarting(generation.scope())) {
            return;
        }
        if (ticked_ && context.observeStart) {
            context.observeStart(tick_, Clock::now());
        }
        const base::StopToken stop = context.stop.token();
        auto done = [self = shared_from_this(), stop](protocol::CheckResultPayload result) {
            self->ended(std::move(result), stop);
        };
        if (const auto* prepared = std::get_if<Prepared>(&check_)) {
            context.checker->start(prepared->check, stop, std::move(done));
        } else {
            context.start(std::get<protocol::AgentAssignmentConfig>(check_), stop, std::move(done));
        }
    }

    // The end of a run, on whatever thread the check finished on.
    void ended(protocol::CheckResultPayload result, const base::StopToken& stop) {
        Generation& generation = *generation_;
        Context& context = generation.context();
        struct Ended {
            Context& context;
            ~Ended() { context.runEnded(); }
        } ended{context};
        if (stop.stop_requested()) {
            return; // the agent is stopping: the check may have been cut short
        }
        if (base::debugLogEnabled()) {
            context.noteStatus(generation, assignment(), result);
        }
        if (const auto* prepared = std::get_if<Prepared>(&check_)) {
            context.outbox->SendResult(prepared->prefix, std::move(result));
        } else {
            std::vector<protocol::CheckResultPayload> results;
            results.push_back(std::move(result));
            context.outbox->Send(protocol::ResultsMessage(std::move(results)));
        }
        const auto now = Clock::now();
        if (!ticked_) {
            // The ticker starts now that the first result is queued.
            grid_ = saturatingAdd(now, interval_);
            ticked_ = true;
        }
        const auto next = nextRun(grid_, now, interval_);
        tick_ = next.tick;
        grid_ = next.grid;
        generation.reschedule(*this, next.at);
    }

private:
    // What the check dispatcher runs: the assignment read once, and the head
    // of every message its results go in, encoded once.
    struct Prepared {
        check::PreparedCheck check;
        protocol::EncodedResultPrefix prefix;
    };
    using Check = std::variant<protocol::AgentAssignmentConfig, Prepared>;

    static Check prepare(const Context& context, protocol::AgentAssignmentConfig a) {
        if (context.checker == nullptr) {
            return a;
        }
        // The prepared check keeps what its runs read; the rest of the
        // assignment (its JSON settings) goes with `a`.
        protocol::EncodedResultPrefix prefix(a.TargetID, a.AssignmentID);
        return Prepared{context.checker->prepare(a), std::move(prefix)};
    }

    const protocol::AgentAssignmentConfig& assignment() const {
        if (const auto* prepared = std::get_if<Prepared>(&check_)) {
            return prepared->check.assignment();
        }
        return std::get<protocol::AgentAssignmentConfig>(check_);
    }

    std::shared_ptr<Generation> generation_;
    const nanoseconds interval_;
    const Check check_;
    // Touched only by the run in progress; runs of one task never overlap.
    bool ticked_ = false; // false until the first run ended
    Clock::time_point grid_{};
    Clock::time_point tick_{};
    std::optional<engine::Timer> timer_;
};

void Scheduler::Context::noteStatus(const Generation& generation, const protocol::AgentAssignmentConfig& a,
                                    const protocol::CheckResultPayload& result) {
    const bool ok = result.Status == protocol::kStatusOK;
    {
        std::lock_guard lock(failingMutex);
        // A replaced list's late result: its assignment may be gone.
        if (generation.scope().cancelled()) {
            return;
        }
        const bool wasOk = !failing.contains(a.AssignmentID);
        if (ok == wasOk) {
            return;
        }
        if (ok) {
            failing.erase(a.AssignmentID);
        } else {
            failing.insert(a.AssignmentID);
        }
    }
    std::string line = "scheduler: assignment " + a.AssignmentID + " (" + a.TargetType + ") is now " + result.Status;
    if (!result.Error.empty()) {
        line += ": " + result.Error;
    }
    base::logDebug(line);
}

void Scheduler::Context::keepStatusesOf(const std::vector<protocol::AgentAssignmentConfig>& assignments) {
    std::lock_guard lock(failingMutex);
    if (failing.empty()) {
        return;
    }
    std::unordered_set<std::string_view> listed;
    for (const auto& a : assignments) {
        listed.insert(a.AssignmentID);
    }
    std::erase_if(failing, [&](const std::string& id) { return !listed.contains(id); });
}

void Scheduler::Generation::start(const std::shared_ptr<Task>& task) {
    std::lock_guard lock(mutex_);
    if (cancelled_) {
        return;
    }
    task->makeTimer(*context_->engine);
    tasks_.push_back(task);
    task->timer().at(Clock::now());
}

bool Scheduler::Generation::reschedule(Task& task, Clock::time_point at) {
    std::lock_guard lock(mutex_);
    if (cancelled_ || scope_.cancelled()) {
        return false;
    }
    task.timer().at(at);
    return true;
}

void Scheduler::Generation::cancel() {
    scope_.cancel();
    std::vector<std::shared_ptr<Task>> tasks;
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        tasks.swap(tasks_);
    }
    // No task is rescheduled after the flag; a timer firing right now finds
    // the scope cancelled. The tasks go here, or with their run in flight.
    for (const auto& task : tasks) {
        task->timer().cancel();
    }
}

Scheduler::Scheduler(base::Scope agentScope, protocol::wsSender& outbox, SchedulerOptions options)
    : scope_(agentScope.child()), context_(std::make_shared<Context>()), unit_(options.unit),
      minimumInterval_(options.minimumInterval), maxAssignments_(options.maxAssignments) {
    context_->stop = scope_;
    if (options.engine != nullptr) {
        engine_ = options.engine;
    } else {
        ownEngine_ = std::make_unique<engine::Engine>();
        engine_ = ownEngine_.get();
    }
    if (options.start) {
        context_->start = std::move(options.start);
    } else if (options.run) {
        // A blocking run must not hold the engine thread its timer fired on.
        context_->start = [run = std::move(options.run), workers = &workers_](const protocol::AgentAssignmentConfig& a,
                                                                              base::StopToken stop,
                                                                              SchedulerOptions::Done done) {
            workers->submit(
                [&run, a, stop = std::move(stop), done = std::move(done)]() mutable { done(run(a, std::move(stop))); });
        };
    } else {
        check::Dispatch dispatch;
        // Left empty, SNMP's own default ("public") holds. Setting a routine
        // here instead would have every run read the assignment's JSON again.
        dispatch.snmpCommunity = std::move(options.snmpCommunity);
        checker_ = std::make_unique<check::Checker>(*engine_, std::move(dispatch));
        context_->checker = checker_.get();
    }
    context_->engine = engine_;
    context_->outbox = &outbox;
    context_->observeStart = std::move(options.observeStart);
}

Scheduler::~Scheduler() {
    scope_.cancel();
    {
        std::lock_guard lock(schedMu_);
        if (current_) {
            current_->cancel();
            current_.reset();
        }
    }
    // Runs in flight end on the stop; a timer firing now starts none.
    context_->closeAndAwaitRuns();
    checker_.reset();
    ownEngine_.reset();
}

std::size_t Scheduler::runsInFlight() const {
    std::lock_guard lock(context_->runsMutex);
    return context_->runs;
}

void Scheduler::onConfig(std::vector<protocol::AgentAssignmentConfig> assignments) {
    // A list past the bound keeps its first assignments; the backend learns
    // once, with a "down" result each, why the rest report nothing.
    auto overLimit = check::takeAssignmentsOverLimit(assignments, protocol::timestampNow(), maxAssignments_);
    if (!overLimit.empty()) {
        context_->outbox->Send(protocol::ResultsMessage(std::move(overLimit)));
    }
    std::lock_guard lock(schedMu_);
    if (current_) {
        current_->cancel();
    }
    context_->keepStatusesOf(assignments);
    current_ = std::make_shared<Generation>(scope_.child(), context_);
    if (current_->scope().cancelled()) {
        return;
    }
    session::agentStatus().assignmentsRunning(assignments.size());
    for (auto& a : assignments) {
        const auto interval = assignmentInterval(a.IntervalSec, unit_, minimumInterval_);
        current_->start(std::make_shared<Task>(current_, std::move(a), interval));
    }
    // The decoded list and the previous generation's tasks are gone by now
    // or soon; what the decoding freed goes back to the system.
    assignments.clear();
    assignments.shrink_to_fit();
    os::releaseFreeMemory();
}

} // namespace kestrune::agent
