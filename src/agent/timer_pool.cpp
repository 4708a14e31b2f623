#include "agent/timer_pool.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <list>
#include <thread>
#include <system_error>

#include "base/log.h"

namespace kestrune::agent {
namespace {

using Clock = base::Clock;

// Waits longer than this are cut into pieces, so that no deadline arithmetic
// overflows for jobs scheduled absurdly far ahead.
constexpr auto kLongestWait = std::chrono::hours(24);

// A queue whose oldest job has waited this many stall periods gets more
// threads even while some worker is still making progress.
constexpr int kSlowQueueStalls = 5;

void runJob(TimerJob& job) {
    try {
        job.run();
    } catch (const std::exception& error) {
        base::logLine(std::string("agent: scheduled job failed: ") + error.what());
    } catch (...) {
        base::logLine("agent: scheduled job failed");
    }
}

} // namespace

// Every run of every job goes through the timer map; a plain comparison
// inlines where the defaulted three-way one was left as a call.
struct EarlierHandle {
    bool operator()(const TimerPool::Handle& a, const TimerPool::Handle& b) const noexcept {
        return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
    }
};

struct TimerPool::Core {
    using BusySet = std::multiset<Clock::time_point>;
    using TimerMap = std::map<Handle, std::shared_ptr<TimerJob>, EarlierHandle>;

    struct Worker {
        std::condition_variable wake;
        std::shared_ptr<TimerJob> job;
        BusySet::iterator busy;
    };

    explicit Core(TimerPoolOptions options_) : options(options_) {}

    const TimerPoolOptions options;
    mutable std::mutex mutex;
    std::condition_variable timerWake;
    std::condition_variable drained;
    TimerMap timers;
    std::vector<TimerMap::node_type> sparedTimers; // empty nodes, see keepNode
    std::vector<BusySet::node_type> sparedBusy;
    // Due jobs waiting for a worker, with the moment they were queued.
    std::deque<std::pair<Clock::time_point, std::shared_ptr<TimerJob>>> ready;
    // Idle workers; the last one in is the first one out.
    std::vector<Worker*> idle;
    // When each busy worker started its current job.
    BusySet busySince;
    // Threads added in the current stall period, and when it began.
    Clock::time_point growthPeriod{};
    std::size_t grownInPeriod = 0;
    // Every worker thread, owned here and joined: one that retires moves
    // itself to `exited`, where the timer thread joins it, and the pool's
    // destructor joins the rest, so no worker outlives the pool.
    std::list<std::thread> workers;
    std::list<std::thread> exited;
    std::size_t threads = 0;
    std::size_t peakThreads = 0;
    std::uint64_t sequence = 0;
    bool stopping = false;

    bool anyFreshWorker(Clock::time_point now) const {
        return !busySince.empty() && *busySince.rbegin() > now - options.stallAfter;
    }

    bool mayGrow(Clock::time_point now) {
        if (now - growthPeriod >= options.stallAfter) {
            growthPeriod = now;
            grownInPeriod = 0;
        }
        return grownInPeriod < std::max<std::size_t>(1, options.growthPerStall);
    }

    bool spawnLocked(const std::shared_ptr<TimerJob>& job, Clock::time_point now) {
        const auto busy = insertBusy(now);
        workers.emplace_back();
        const auto self = std::prev(workers.end());
        try {
            // The new thread takes the mutex held here before it looks at
            // `self`, so the assignment below is complete by then.
            *self = std::thread(&Core::workerMain, this, job, busy, self);
        } catch (const std::system_error& error) {
            workers.erase(self);
            busySince.erase(busy);
            base::logLine(std::string("agent: cannot start a worker thread: ") + error.what());
            return false;
        }
        ++threads;
        peakThreads = std::max(peakThreads, threads);
        ++grownInPeriod;
        return true;
    }

    // Nodes of the ordered containers are kept for reuse: every run takes
    // one of each and gives it back, and the giving back happens on another
    // thread than the taking, where an allocation would be costly to free.
    static constexpr std::size_t kKeptNodes = 256;

    void keepNode(TimerMap::node_type node) {
        if (sparedTimers.size() < kKeptNodes) {
            node.mapped().reset();
            sparedTimers.push_back(std::move(node));
        }
    }
    void keepNode(BusySet::node_type node) {
        if (sparedBusy.size() < kKeptNodes) {
            sparedBusy.push_back(std::move(node));
        }
    }
    // A periodic job is rescheduled one interval after its tick, usually
    // later than everything already waiting: the end is tried first, which
    // costs one comparison instead of a walk down the tree.
    void insertTimer(const Handle& handle, std::shared_ptr<TimerJob> job) {
        if (sparedTimers.empty()) {
            timers.emplace_hint(timers.end(), handle, std::move(job));
            return;
        }
        auto node = std::move(sparedTimers.back());
        sparedTimers.pop_back();
        node.key() = handle;
        node.mapped() = std::move(job);
        timers.insert(timers.end(), std::move(node));
    }
    BusySet::iterator insertBusy(Clock::time_point since) {
        if (sparedBusy.empty()) {
            return busySince.insert(since);
        }
        auto node = std::move(sparedBusy.back());
        sparedBusy.pop_back();
        node.value() = since;
        return busySince.insert(std::move(node));
    }

    void wakeIdleLocked(std::shared_ptr<TimerJob> job, Clock::time_point now) {
        Worker* worker = idle.back();
        idle.pop_back();
        worker->busy = insertBusy(now);
        worker->job = std::move(job);
        worker->wake.notify_one();
    }

    void queueLocked(std::shared_ptr<TimerJob> job, Clock::time_point now) {
        if (ready.empty()) {
            timerWake.notify_one();
        }
        ready.emplace_back(now, std::move(job));
    }

    // Hands `job` to a worker, or queues it. True when a worker was woken or
    // started for it.
    bool dispatchLocked(std::shared_ptr<TimerJob> job, Clock::time_point now) {
        if (!idle.empty()) {
            wakeIdleLocked(std::move(job), now);
            return true;
        }
        // Every worker is busy. One that has just started is likely to be free
        // again soon; if none has, they are all blocked and a new thread is due.
        if (!anyFreshWorker(now) && mayGrow(now) && spawnLocked(job, now)) {
            return true;
        }
        queueLocked(std::move(job), now);
        return false;
    }

    // Puts idle workers on queued jobs once the queue stalls (every busy
    // worker blocked, or the oldest job waiting a whole stall period). A
    // queue that moves, only slowly, gets one worker per stall period, a new
    // thread when none is idle: it is a busy CPU more often than blocked
    // checks, and more threads would only compete for it. Threads come a few
    // per stall period, so that growth stays bounded, when every busy worker
    // is blocked or the oldest queued job has waited several stall periods.
    void balanceLocked(Clock::time_point now) {
        if (ready.empty()) {
            return;
        }
        const bool allBlocked = !anyFreshWorker(now);
        const auto waited = now - ready.front().first;
        if (!allBlocked && waited < options.stallAfter) {
            return;
        }
        // While some worker still makes progress, one more worker per stall
        // period (an idle one, else a new thread): a queue that moves slowly
        // is usually a busy CPU, and waking every idle worker at once would
        // only have them contend for it (and keep every one of them from ever
        // retiring).
        const std::size_t wakeLimit = allBlocked ? ready.size() : 1;
        std::size_t woken = 0;
        for (; woken < wakeLimit && !ready.empty() && !idle.empty(); ++woken) {
            wakeIdleLocked(std::move(ready.front().second), now);
            ready.pop_front();
        }
        if (!allBlocked && waited < options.stallAfter * kSlowQueueStalls) {
            // No idle worker joined: a new thread does, or a long beat run by
            // one worker would start its last jobs late. It then idles between
            // beats and joins the next long one as an idle worker.
            if (woken == 0 && !ready.empty() && mayGrow(now) && spawnLocked(ready.front().second, now)) {
                ready.pop_front();
            }
            return;
        }
        while (!ready.empty() && mayGrow(now) && spawnLocked(ready.front().second, now)) {
            ready.pop_front();
        }
    }

    // Joins the workers that have retired since the last look. They hold no
    // lock any more and are about to return, so the join is short.
    void joinExited(std::unique_lock<std::mutex>& lock) {
        if (exited.empty()) {
            return;
        }
        std::list<std::thread> done;
        done.swap(exited);
        lock.unlock();
        for (auto& thread : done) {
            thread.join();
        }
        lock.lock();
    }

    void timerMain() {
        std::unique_lock lock(mutex);
        while (!stopping) {
            joinExited(lock);
            if (stopping) {
                break;
            }
            const auto now = Clock::now();
            // The first due job wakes a worker; the others of this pass queue
            // behind it rather than waking one worker each.
            bool handedOver = false;
            std::vector<std::shared_ptr<TimerJob>> quick;
            while (!timers.empty() && timers.begin()->first.due <= now) {
                auto node = timers.extract(timers.begin());
                auto job = std::move(node.mapped());
                keepNode(std::move(node));
                if (job->quick()) {
                    quick.push_back(std::move(job));
                } else if (handedOver) {
                    queueLocked(std::move(job), now);
                } else {
                    handedOver = dispatchLocked(std::move(job), now);
                }
            }
            if (!quick.empty()) {
                // Unlocked: a quick job may schedule its next run at once.
                lock.unlock();
                for (auto& job : quick) {
                    runJob(*job);
                }
                quick.clear();
                lock.lock();
                continue;
            }
            balanceLocked(now);
            auto wakeAt = now + kLongestWait;
            if (!timers.empty()) {
                wakeAt = std::min(wakeAt, std::max(timers.begin()->first.due, now + options.slack));
            }
            if (!ready.empty()) {
                wakeAt = std::min(wakeAt, now + options.stallAfter);
            }
            timerWake.wait_until(lock, wakeAt);
        }
    }

    static void workerMain(Core* core, std::shared_ptr<TimerJob> job, BusySet::iterator busy,
                           std::list<std::thread>::iterator thread) {
        Worker self;
        std::unique_lock lock(core->mutex);
        for (;;) {
            if (job) {
                lock.unlock();
                runJob(*job);
                job.reset();
                lock.lock();
                core->keepNode(core->busySince.extract(busy));
            }
            if (core->stopping) {
                break;
            }
            if (!core->ready.empty()) {
                job = std::move(core->ready.front().second);
                core->ready.pop_front();
                busy = core->insertBusy(Clock::now());
                continue;
            }
            core->idle.push_back(&self);
            self.wake.wait_for(lock, core->options.idleTimeout, [&] { return self.job || core->stopping; });
            if (self.job) {
                job = std::move(self.job);
                busy = self.busy;
                continue;
            }
            core->idle.erase(std::find(core->idle.begin(), core->idle.end(), &self));
            break;
        }
        core->exited.splice(core->exited.end(), core->workers, thread);
        if (--core->threads == 0) {
            core->drained.notify_all();
        } else if (!core->stopping && core->exited.size() == 1) {
            core->timerWake.notify_one(); // to be joined
        }
    }
};

TimerPool::TimerPool(TimerPoolOptions options) : core_(std::make_shared<Core>(options)) {
    timer_ = std::jthread([core = core_.get()] { core->timerMain(); });
}

TimerPool::~TimerPool() {
    Core::TimerMap timers;
    std::deque<std::pair<Clock::time_point, std::shared_ptr<TimerJob>>> ready;
    {
        std::lock_guard lock(core_->mutex);
        core_->stopping = true;
        timers.swap(core_->timers);
        ready.swap(core_->ready);
        for (auto* worker : core_->idle) {
            worker->wake.notify_one();
        }
        core_->timerWake.notify_all();
    }
    if (timer_.joinable()) {
        timer_.join();
    }
    std::list<std::thread> threads;
    {
        std::unique_lock lock(core_->mutex);
        core_->drained.wait(lock, [&] { return core_->threads == 0; });
        threads.swap(core_->exited);
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

TimerPool::Handle TimerPool::schedule(Clock::time_point due, std::shared_ptr<TimerJob> job) {
    std::lock_guard lock(core_->mutex);
    if (core_->stopping) {
        return {};
    }
    const auto now = Clock::now();
    if (due <= now && !job->quick()) {
        core_->dispatchLocked(std::move(job), now);
        return {};
    }
    // Quick jobs, even those due now, go through the timer thread.
    const Handle handle{due, ++core_->sequence};
    core_->insertTimer(handle, std::move(job));
    if (core_->timers.begin()->first == handle) {
        core_->timerWake.notify_one();
    }
    return handle;
}

bool TimerPool::cancel(const Handle& handle) {
    std::shared_ptr<TimerJob> job;
    std::lock_guard lock(core_->mutex);
    const auto found = core_->timers.find(handle);
    if (found == core_->timers.end()) {
        return false;
    }
    // Released after the lock: a job's destructor may do anything.
    job = std::move(found->second);
    core_->timers.erase(found);
    return true;
}

TimerPool::Stats TimerPool::stats() const {
    std::lock_guard lock(core_->mutex);
    return Stats{core_->threads, core_->peakThreads, core_->busySince.size(), core_->timers.size()};
}

} // namespace kestrune::agent
