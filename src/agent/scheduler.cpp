#include "agent/scheduler.h"

#include <limits>
#include <string_view>
#include <unordered_set>

#include <condition_variable>

#include "base/log.h"
#include "check/checker.h"
#include "check/limits.h"
#include "engine/engine.h"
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
    SchedulerOptions::StartFn start;
    // Runs that return at once run on the timer thread (TimerJob::quick),
    // which hands them to `offload` so that a beat's burst of starts spreads
    // over the engine's threads.
    std::function<bool(const protocol::AgentAssignmentConfig&)> startsQuickly;
    std::function<void(std::function<void()>)> offload;
    protocol::wsSender* outbox = nullptr; // outlives the scheduler
    std::function<void(Clock::time_point, Clock::time_point)> observeStart;
    TimerPool* pool = nullptr;

    // Runs started and not yet ended: the scheduler waits for none left
    // before the engine they run on goes.
    mutable std::mutex runsMutex;
    std::condition_variable runsEnded;
    std::size_t runs = 0;

    void runStarted() {
        std::lock_guard lock(runsMutex);
        ++runs;
    }
    void runEnded() {
        std::lock_guard lock(runsMutex);
        if (--runs == 0) {
            runsEnded.notify_all();
        }
    }
    void awaitNoRuns() {
        std::unique_lock lock(runsMutex);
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

// The tasks of one assignment list, sharing one cancellation scope.
class Scheduler::Generation {
public:
    Generation(base::Scope scope, std::shared_ptr<Context> context)
        : scope_(std::move(scope)), context_(std::move(context)) {}

    const base::Scope& scope() const { return scope_; }
    Context& context() const { return *context_; }

    void start(std::shared_ptr<Task> task);
    // Called by a task after each run: false once the generation is cancelled.
    bool reschedule(Task& task, Clock::time_point at);
    // Cancels the scope and drops every run not yet started.
    void cancel();

private:
    base::Scope scope_;
    std::shared_ptr<Context> context_;
    std::mutex mutex_;
    bool cancelled_ = false;
    std::vector<std::weak_ptr<Task>> tasks_;
};

class Scheduler::Task : public TimerJob, public std::enable_shared_from_this<Task> {
public:
    Task(std::shared_ptr<Generation> generation, protocol::AgentAssignmentConfig a, nanoseconds interval)
        : generation_(std::move(generation)), a_(std::move(a)), interval_(interval) {}

    bool quick() const override {
        const Context& context = generation_->context();
        return context.startsQuickly && context.startsQuickly(a_);
    }

    void run() override {
        Generation& generation = *generation_;
        // A replaced generation ends here, at the wait between two runs.
        if (generation.scope().cancelled()) {
            return;
        }
        Context& context = generation.context();
        // Counted from here: the scheduler's destructor then waits for the
        // handed-over start too, which the engine's threads run promptly.
        context.runStarted();
        if (context.offload && quick()) {
            context.offload([self = shared_from_this()] { self->begin(); });
            return;
        }
        begin();
    }

private:
    void begin() {
        Generation& generation = *generation_;
        Context& context = generation.context();
        if (generation.scope().cancelled()) {
            context.runEnded();
            return;
        }
        if (ticked_ && context.observeStart) {
            context.observeStart(tick_, Clock::now());
        }
        const base::StopToken stop = context.stop.token();
        context.start(a_, stop, [self = shared_from_this(), stop](protocol::CheckResultPayload result) {
            self->ended(std::move(result), stop);
        });
    }

public:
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
            context.noteStatus(generation, a_, result);
        }
        std::vector<protocol::CheckResultPayload> results;
        results.push_back(std::move(result));
        context.outbox->Send(protocol::ResultsMessage(std::move(results)));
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

    TimerPool::Handle handle; // guarded by the generation's mutex

private:
    std::shared_ptr<Generation> generation_;
    const protocol::AgentAssignmentConfig a_;
    const nanoseconds interval_;
    // Touched only by the run in progress; runs of one task never overlap.
    bool ticked_ = false; // false until the first run ended
    Clock::time_point grid_{};
    Clock::time_point tick_{};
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

void Scheduler::Generation::start(std::shared_ptr<Task> task) {
    std::lock_guard lock(mutex_);
    if (cancelled_) {
        return;
    }
    tasks_.push_back(task);
    task->handle = context_->pool->schedule(Clock::now(), task);
}

bool Scheduler::Generation::reschedule(Task& task, Clock::time_point at) {
    std::lock_guard lock(mutex_);
    if (cancelled_ || scope_.cancelled()) {
        return false;
    }
    task.handle = context_->pool->schedule(at, task.shared_from_this());
    return true;
}

void Scheduler::Generation::cancel() {
    scope_.cancel();
    std::vector<std::weak_ptr<Task>> tasks;
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        tasks.swap(tasks_);
        for (const auto& weak : tasks) {
            if (const auto task = weak.lock()) {
                context_->pool->cancel(task->handle);
            }
        }
    }
}

Scheduler::Scheduler(base::Scope agentScope, protocol::wsSender& outbox, SchedulerOptions options)
    : scope_(agentScope.child()), context_(std::make_shared<Context>()), unit_(options.unit),
      minimumInterval_(options.minimumInterval), maxAssignments_(options.maxAssignments),
      pool_(std::make_unique<TimerPool>(options.pool)) {
    context_->stop = scope_;
    if (options.start) {
        context_->start = std::move(options.start);
    } else if (options.run) {
        context_->start = [run = std::move(options.run)](const protocol::AgentAssignmentConfig& a, base::StopToken stop,
                                                         SchedulerOptions::Done done) {
            done(run(a, std::move(stop)));
        };
    } else {
        if (options.engine != nullptr) {
            engine_ = options.engine;
        } else {
            ownEngine_ = std::make_unique<engine::Engine>();
            engine_ = ownEngine_.get();
        }
        check::Dispatch dispatch;
        dispatch.snmp = check::snmpWithCommunity(options.snmpCommunity);
        checker_ = std::make_unique<check::Checker>(*engine_, std::move(dispatch));
        context_->start = [checker = checker_.get()](const protocol::AgentAssignmentConfig& a, base::StopToken stop,
                                                     SchedulerOptions::Done done) {
            checker->start(a, std::move(stop), std::move(done));
        };
        context_->startsQuickly = &check::Checker::startsOnEngine;
        context_->offload = [engine = engine_](std::function<void()> work) { engine->post(std::move(work)); };
    }
    context_->outbox = &outbox;
    context_->observeStart = std::move(options.observeStart);
    context_->pool = pool_.get();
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
    pool_.reset();           // waits for the runs it is starting, which end on the stop
    context_->awaitNoRuns(); // and for those on the engine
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
}

} // namespace kestrune::agent
