#pragma once

// The one way the agent waits for the system resolver: its calls run on a
// bounded set of pool threads, and the caller waits no longer than its
// deadline or a stop. The check engine owns one pool (its lookups run
// asynchronously, engine/internal/async_lookup.h); reverse lookups share
// another (resolver.cpp).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/stop.h"
#include "base/sync.h"

namespace kestrune::net {

// Jobs on at most `threads` threads at once; more wait their turn. The system
// resolver cannot be interrupted, so the threads are detached: one still busy
// when the pool closes finishes on its own and delivers nothing. A thread
// with no job for `idleLimit` ends, so an idle pool holds no thread.
class LookupPool {
public:
    explicit LookupPool(unsigned threads, std::chrono::milliseconds idleLimit = std::chrono::seconds(30));
    ~LookupPool() { close(); }
    LookupPool(const LookupPool&) = delete;
    LookupPool& operator=(const LookupPool&) = delete;

    // Queues `job`; dropped once the pool is closed.
    void submit(std::function<void()> job);

    // Runs `deliver` only while the pool is open, under the lock close()
    // takes: a job hands its answer on through it, so nothing reaches an
    // owner that has gone.
    template <class F>
    void ifOpen(F&& deliver) {
        std::lock_guard lock(state_->deliveryMutex);
        if (!state_->deliveryClosed) {
            deliver();
        }
    }

    // Drops the queued jobs; after it no delivery runs.
    void close();

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> jobs;
        unsigned limit = 1;
        unsigned running = 0;
        unsigned idle = 0;
        bool closed = false;
        std::chrono::milliseconds idleLimit{0};
        std::mutex deliveryMutex;
        bool deliveryClosed = false;
    };
    static void work(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
};

enum class LookupEnd { Answered, TimedOut, Stopped };

template <class T>
struct WaitedLookup {
    LookupEnd end = LookupEnd::TimedOut;
    std::optional<T> answer; // set when Answered
};

// Runs `lookup` on `pool` and waits for its answer until `deadline` or
// `stop`. A lookup given up on before its turn never runs; one already
// running finishes unobserved.
template <class F, class T = std::invoke_result_t<F&>>
WaitedLookup<T> waitForLookup(LookupPool& pool, F lookup, base::Clock::time_point deadline,
                              const base::StopToken& stop) {
    struct Shared {
        std::mutex mutex;
        base::StopCondition ended;
        std::optional<T> answer;
        bool abandoned = false;
    };
    if (stop.stop_requested()) {
        return {LookupEnd::Stopped, std::nullopt};
    }
    auto shared = std::make_shared<Shared>();
    pool.submit([shared, lookup = std::move(lookup)]() mutable {
        {
            std::lock_guard lock(shared->mutex);
            if (shared->abandoned) {
                return;
            }
        }
        T answer = lookup();
        std::lock_guard lock(shared->mutex);
        shared->answer.emplace(std::move(answer));
        shared->ended.notify_all();
    });
    std::unique_lock lock(shared->mutex);
    shared->ended.wait_until(lock, stop, deadline, [&] { return shared->answer.has_value(); });
    // An answer that came with the stop or the deadline is still given.
    if (shared->answer) {
        return {LookupEnd::Answered, std::move(shared->answer)};
    }
    shared->abandoned = true;
    return {stop.stop_requested() ? LookupEnd::Stopped : LookupEnd::TimedOut, std::nullopt};
}

} // namespace kestrune::net
