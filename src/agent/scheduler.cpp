#include "agent/scheduler.h"

#include <limits>

#include "check/checker.h"

namespace kestrune::agent {
namespace {

using Clock = platform::Clock;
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

Clock::time_point firstTick(Clock::time_point origin, Clock::time_point now, nanoseconds interval) {
    if (origin >= now || interval <= nanoseconds::zero()) {
        return std::max(origin, now);
    }
    const auto behind = std::chrono::duration_cast<nanoseconds>(now - origin);
    const auto steps = behind / interval + (behind % interval != nanoseconds::zero() ? 1 : 0);
    if (steps > nanoseconds::max() / interval) {
        return Clock::time_point::max();
    }
    return saturatingAdd(origin, interval * steps);
}

Clock::time_point gridOrigin(Clock::time_point listStart, std::size_t index, std::size_t count,
                             nanoseconds interval, nanoseconds beat) {
    if (count == 0 || index >= count) {
        return saturatingAdd(listStart, interval);
    }
    // (index + 1) / count of the interval, without overflowing for huge ones.
    const auto n = static_cast<nanoseconds::rep>(count);
    const auto i = static_cast<nanoseconds::rep>(index) + 1;
    auto share = interval / n * i + interval % n * i / n;
    if (beat > nanoseconds::zero() && interval % beat == nanoseconds::zero()) {
        // Rounded up to a whole beat; never past the interval, a whole beat.
        share = (share / beat + (share % beat != nanoseconds::zero() ? 1 : 0)) * beat;
    }
    return saturatingAdd(listStart, share);
}

nanoseconds listBeat(double checksPerSecond, nanoseconds shortest, nanoseconds longest, double checksPerBeat) {
    nanoseconds beat = shortest;
    if (beat <= nanoseconds::zero()) {
        return beat;
    }
    // The rate is a sum of reciprocals and carries their rounding: 5,000
    // checks at 10 s add up to a hair over 500 a second, which must still
    // count as exactly 250 in a 500 ms beat.
    const double most = checksPerBeat * (1 + 1e-9);
    while (beat * 2 <= longest && checksPerSecond * std::chrono::duration<double>(beat * 2).count() <= most) {
        beat *= 2;
    }
    return beat;
}

struct Scheduler::Context {
    SchedulerOptions::RunFn run;
    SendFn send;
    std::function<void(Clock::time_point, Clock::time_point)> observeStart;
    TimerPool* pool = nullptr;
};

// The tasks of one assignment list, sharing one cancellation scope.
class Scheduler::Generation {
public:
    Generation(platform::Scope scope, std::shared_ptr<const Context> context)
        : scope_(std::move(scope)), context_(std::move(context)) {}

    const platform::Scope& scope() const { return scope_; }
    const Context& context() const { return *context_; }

    void start(std::shared_ptr<Task> task);
    // Called by a task after each run: false once the generation is cancelled.
    bool reschedule(Task& task, Clock::time_point at);
    // Cancels the scope and drops every run not yet started.
    void cancel();

private:
    platform::Scope scope_;
    std::shared_ptr<const Context> context_;
    std::mutex mutex_;
    bool cancelled_ = false;
    std::vector<std::weak_ptr<Task>> tasks_;
};

class Scheduler::Task : public TimerJob, public std::enable_shared_from_this<Task> {
public:
    Task(std::shared_ptr<Generation> generation, protocol::AgentAssignmentConfig a, nanoseconds interval,
         Clock::time_point origin)
        : generation_(std::move(generation)), a_(std::move(a)), interval_(interval), origin_(origin) {}

    void run() override {
        Generation& generation = *generation_;
        if (generation.scope().cancelled()) {
            return;
        }
        const Context& context = generation.context();
        if (ticked_ && context.observeStart) {
            context.observeStart(tick_, Clock::now());
        }
        auto result = context.run(a_, generation.scope().token());
        if (!(generation.scope().cancelled() && result.Status == protocol::kStatusDown)) {
            std::vector<protocol::CheckResultPayload> results;
            results.push_back(std::move(result));
            context.send(protocol::ResultsMessage(std::move(results)));
        }
        const auto now = Clock::now();
        if (!ticked_) {
            grid_ = firstTick(origin_, now, interval_);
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
    const Clock::time_point origin_;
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

Scheduler::Scheduler(platform::Scope agentScope, SendFn send, SchedulerOptions options)
    : agentScope_(std::move(agentScope)),
      context_(std::make_shared<Context>()),
      unit_(options.unit),
      minimumInterval_(options.minimumInterval),
      beat_(options.beat),
      longestBeat_(options.longestBeat),
      checksPerBeat_(options.checksPerBeat),
      pool_(std::make_unique<TimerPool>(options.pool)) {
    context_->run = options.run ? std::move(options.run) : SchedulerOptions::RunFn(&check::Run);
    context_->send = std::move(send);
    context_->observeStart = std::move(options.observeStart);
    context_->pool = pool_.get();
}

Scheduler::~Scheduler() {
    {
        std::lock_guard lock(schedMu_);
        if (current_) {
            current_->cancel();
            current_.reset();
        }
    }
    pool_.reset();
}

void Scheduler::onConfig(std::vector<protocol::AgentAssignmentConfig> assignments) {
    std::lock_guard lock(schedMu_);
    if (current_) {
        current_->cancel();
    }
    current_ = std::make_shared<Generation>(agentScope_.child(), context_);
    if (current_->scope().cancelled()) {
        return;
    }
    std::vector<nanoseconds> intervals;
    intervals.reserve(assignments.size());
    double checksPerSecond = 0;
    for (const auto& a : assignments) {
        intervals.push_back(assignmentInterval(a.IntervalSec, unit_, minimumInterval_));
        checksPerSecond += 1 / std::chrono::duration<double>(intervals.back()).count();
    }
    const auto beat = listBeat(checksPerSecond, beat_, longestBeat_, checksPerBeat_);
    const auto listStart = Clock::now();
    for (std::size_t i = 0; i < assignments.size(); ++i) {
        auto& a = assignments[i];
        const auto interval = intervals[i];
        const auto origin = gridOrigin(listStart, i, assignments.size(), interval, beat);
        current_->start(std::make_shared<Task>(current_, std::move(a), interval, origin));
    }
}

} // namespace kestrune::agent
