#include "agent/scheduler.h"

#include <limits>

#include "check/checker.h"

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
    SchedulerOptions::RunFn run;
    SendFn send;
    std::function<void(Clock::time_point, Clock::time_point)> observeStart;
    TimerPool* pool = nullptr;
};

// The tasks of one assignment list, sharing one cancellation scope.
class Scheduler::Generation {
public:
    Generation(base::Scope scope, std::shared_ptr<const Context> context)
        : scope_(std::move(scope)), context_(std::move(context)) {}

    const base::Scope& scope() const { return scope_; }
    const Context& context() const { return *context_; }

    void start(std::shared_ptr<Task> task);
    // Called by a task after each run: false once the generation is cancelled.
    bool reschedule(Task& task, Clock::time_point at);
    // Cancels the scope and drops every run not yet started.
    void cancel();

private:
    base::Scope scope_;
    std::shared_ptr<const Context> context_;
    std::mutex mutex_;
    bool cancelled_ = false;
    std::vector<std::weak_ptr<Task>> tasks_;
};

class Scheduler::Task : public TimerJob, public std::enable_shared_from_this<Task> {
public:
    Task(std::shared_ptr<Generation> generation, protocol::AgentAssignmentConfig a, nanoseconds interval)
        : generation_(std::move(generation)), a_(std::move(a)), interval_(interval) {}

    void run() override {
        Generation& generation = *generation_;
        // A replaced generation ends here, at the wait between two runs.
        if (generation.scope().cancelled()) {
            return;
        }
        const Context& context = generation.context();
        if (ticked_ && context.observeStart) {
            context.observeStart(tick_, Clock::now());
        }
        const base::StopToken stop = context.stop.token();
        auto result = context.run(a_, stop);
        if (stop.stop_requested()) {
            return; // the agent is stopping: the check may have been cut short
        }
        std::vector<protocol::CheckResultPayload> results;
        results.push_back(std::move(result));
        context.send(protocol::ResultsMessage(std::move(results)));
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

Scheduler::Scheduler(base::Scope agentScope, SendFn send, SchedulerOptions options)
    : scope_(agentScope.child()),
      context_(std::make_shared<Context>()),
      unit_(options.unit),
      minimumInterval_(options.minimumInterval),
      pool_(std::make_unique<TimerPool>(options.pool)) {
    context_->stop = scope_;
    context_->run = options.run ? std::move(options.run) : SchedulerOptions::RunFn(&check::Run);
    context_->send = std::move(send);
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
    pool_.reset(); // waits for the runs in flight, which end on the stop
}

void Scheduler::onConfig(std::vector<protocol::AgentAssignmentConfig> assignments) {
    std::lock_guard lock(schedMu_);
    if (current_) {
        current_->cancel();
    }
    current_ = std::make_shared<Generation>(scope_.child(), context_);
    if (current_->scope().cancelled()) {
        return;
    }
    for (auto& a : assignments) {
        const auto interval = assignmentInterval(a.IntervalSec, unit_, minimumInterval_);
        current_->start(std::make_shared<Task>(current_, std::move(a), interval));
    }
}

} // namespace kestrune::agent
