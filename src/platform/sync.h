#pragma once

// Cancellation and waiting primitives shared by every task of the agent.
// Every wait here ends early when its stop token is stopped, so no thread ever
// sleeps where a stop cannot reach it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace kestrune::platform {

using Clock = std::chrono::steady_clock;

// A cancellation scope. Copies share one state; cancelling a scope cancels
// every child made from it (and their children), never its parent.
class Scope {
public:
    Scope();
    Scope child() const;
    void cancel() const;
    bool cancelled() const;
    std::stop_token token() const;

private:
    struct State;
    explicit Scope(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// A one-shot signal: fired once, stays fired. Copies share one state.
class Signal {
public:
    void fire() { source_.request_stop(); }
    bool fired() const { return source_.stop_requested(); }
    std::stop_token token() const { return source_.get_token(); }

private:
    std::stop_source source_;
};

// A stop token that stops when any of the given tokens stops ("the first of").
class AnyStop {
public:
    explicit AnyStop(std::initializer_list<std::stop_token> tokens);
    std::stop_token token() const { return source_.get_token(); }

private:
    struct Link {
        std::stop_source source;
        void operator()() const { source.request_stop(); }
    };
    std::stop_source source_;
    std::vector<std::unique_ptr<std::stop_callback<Link>>> links_;
};

// Sleeps until the deadline or until the token stops. True when the whole
// time passed, false when stopped first.
bool sleepUntil(std::stop_token stop, Clock::time_point deadline);
bool sleepFor(std::stop_token stop, Clock::duration duration);

// Blocks until the token stops.
void waitForStop(std::stop_token stop);

// A queue of at most `capacity` items. Pushing never blocks: a full queue
// refuses the item. Many producers, any number of consumers.
template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

    bool tryPush(T item) {
        {
            std::lock_guard lock(mutex_);
            if (items_.size() >= capacity_) {
                return false;
            }
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
        return true;
    }

    std::optional<T> tryPop() {
        std::lock_guard lock(mutex_);
        return popLocked();
    }

    // Waits for an item; empty when the token stops first.
    std::optional<T> pop(std::stop_token stop) {
        std::stop_callback wake(stop, [this] {
            std::lock_guard inner(mutex_);
            ready_.notify_all();
        });
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !items_.empty() || stop.stop_requested(); });
        if (stop.stop_requested()) {
            return std::nullopt;
        }
        return popLocked();
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }
    std::size_t capacity() const { return capacity_; }

private:
    std::optional<T> popLocked() {
        if (items_.empty()) {
            return std::nullopt;
        }
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
};

// A periodic tick that keeps at most one pending tick: ticks that fall while
// the caller is busy are dropped, so a slow caller is never handed a burst.
class Ticker {
public:
    explicit Ticker(Clock::duration period, Clock::time_point start = Clock::now());

    // Waits for the next tick. False when the token stopped first.
    bool wait(std::stop_token stop);

    Clock::duration period() const { return period_; }

private:
    Clock::duration period_;
    Clock::time_point next_;
};

} // namespace kestrune::platform
