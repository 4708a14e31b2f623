#pragma once

// Cancellation and waiting primitives shared by every task of the agent.
// Every wait here ends early when its stop token is stopped, so no thread ever
// sleeps where a stop cannot reach it.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/stop.h"

namespace kestrune::base {

using Clock = std::chrono::steady_clock;

// `now + after`, saturating instead of overflowing for very long durations;
// zero or less is now.
Clock::time_point deadlineAfter(std::chrono::nanoseconds after);

// A cancellation scope. Copies share one state; cancelling a scope cancels
// every child made from it (and their children), never its parent.
class Scope {
public:
    Scope();
    Scope child() const;
    void cancel() const;
    bool cancelled() const;
    base::StopToken token() const;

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
    base::StopToken token() const { return source_.get_token(); }

private:
    base::StopSource source_;
};

// A stop token that stops when any of the given tokens stops ("the first of").
class AnyStop {
public:
    explicit AnyStop(std::initializer_list<base::StopToken> tokens);
    base::StopToken token() const { return source_.get_token(); }

private:
    struct Link {
        base::StopSource source;
        void operator()() const { source.request_stop(); }
    };
    base::StopSource source_;
    std::vector<std::unique_ptr<base::StopCallback<Link>>> links_;
};

// Sleeps until the deadline or until the token stops. True when the whole
// time passed, false when stopped first.
bool sleepUntil(base::StopToken stop, Clock::time_point deadline);
bool sleepFor(base::StopToken stop, Clock::duration duration);

// Blocks until the token stops.
void waitForStop(base::StopToken stop);

// A condition variable whose waits also end when a token stops. The waiter
// checks the token under the same inner mutex a stop notifies under, so a
// stop between the check and the sleep is never missed; the stop callback
// takes only that inner mutex, never the caller's.
class StopCondition {
public:
    void notify_all() {
        std::lock_guard lock(inner_);
        wake_.notify_all();
    }

    // Waits until `done` holds or the token stops; returns `done()`.
    template <class Done>
    bool wait(std::unique_lock<std::mutex>& outer, StopToken stop, Done done) {
        return waitImpl(outer, stop, std::nullopt, done);
    }

    // As wait, ending at the deadline too.
    template <class Done>
    bool wait_until(std::unique_lock<std::mutex>& outer, StopToken stop, Clock::time_point deadline, Done done) {
        return waitImpl(outer, stop, deadline, done);
    }

private:
    template <class Done>
    bool waitImpl(std::unique_lock<std::mutex>& outer, const StopToken& stop, std::optional<Clock::time_point> deadline,
                  Done& done) {
        StopCallback onStop(stop, [this] { notify_all(); });
        while (!done()) {
            std::unique_lock inner(inner_);
            if (stop.stop_requested() || (deadline && Clock::now() >= *deadline)) {
                inner.unlock();
                return done();
            }
            outer.unlock();
            if (deadline) {
                wake_.wait_until(inner, *deadline);
            } else {
                wake_.wait(inner);
            }
            inner.unlock();
            outer.lock();
        }
        return true;
    }

    std::mutex inner_;
    std::condition_variable wake_;
};

// How full a push may find the queue: it is refused when `items` items are
// queued already, or when its weight would take the queued weight past
// `weight`. An empty queue takes one item of any weight, so that a single
// large item is never refused for ever.
struct QueueLimit {
    std::size_t items;
    std::size_t weight = std::numeric_limits<std::size_t>::max();
};

// A queue of at most `capacity` items (more only while a consumer gathers a
// larger batch, see popBatch, or where a push names a limit of its own). No
// push ever blocks: a full queue refuses the item. Many producers, any number
// of consumers.
template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

    bool tryPush(T item) { return tryPush(std::move(item), 0, QueueLimit{capacity_}); }

    // Pushes within `limit` rather than the capacity; `weight` counts
    // against limit.weight until the item is taken (bytes, say).
    bool tryPush(T item, std::size_t weight, QueueLimit limit) {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            const std::size_t count = items_.size();
            if (count >= std::max(limit.items, wakeAt_)) {
                return false;
            }
            if (count > 0 && (weight > limit.weight || weight_ > limit.weight - weight)) {
                return false;
            }
            items_.push(std::move(item), weight);
            weight_ += weight;
            wake = items_.size() >= wakeAt_;
        }
        if (wake) {
            ready_.notify_one();
        }
        return true;
    }

    std::optional<T> tryPop() {
        std::lock_guard lock(mutex_);
        return popLocked();
    }

    // Waits for an item; empty when the token stops first.
    std::optional<T> pop(base::StopToken stop) {
        base::StopCallback wake(stop, [this] {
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

    // Waits for an item, then up to `gather` longer until `batch` items are
    // queued, and takes every queued item. Gathering lets one wake-up of the
    // consumer serve many items. While it gathers, the queue takes up to
    // `batch` items even beyond its capacity: they are as good as taken, and
    // producers in a burst need not wake the consumer to make room. Empty
    // when the token stops first; the items then stay queued.
    std::vector<T> popBatch(base::StopToken stop, Clock::duration gather, std::size_t batch) {
        base::StopCallback wake(stop, [this] {
            std::lock_guard inner(mutex_);
            ready_.notify_all();
        });
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !items_.empty() || stop.stop_requested(); });
        if (!stop.stop_requested() && gather > Clock::duration::zero() && items_.size() < batch) {
            wakeAt_ = std::max<std::size_t>(batch, 1);
            ready_.wait_for(lock, gather, [&] { return items_.size() >= batch || stop.stop_requested(); });
            wakeAt_ = 1;
        }
        if (stop.stop_requested()) {
            return {};
        }
        return takeAll(lock);
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }
    // The summed weight of the queued items.
    std::size_t weight() const {
        std::lock_guard lock(mutex_);
        return weight_;
    }
    std::size_t capacity() const { return capacity_; }

private:
    // Takes every queued item. Under the lock the queue only trades its
    // storage for the spare one; the items move out after it, so that
    // producers are not held up while a large batch is taken.
    std::vector<T> takeAll(std::unique_lock<std::mutex>& lock) {
        Ring taken = std::exchange(items_, std::move(spare_));
        weight_ = 0;
        lock.unlock();
        std::vector<T> out;
        out.reserve(taken.size());
        while (!taken.empty()) {
            out.push_back(taken.pop().item);
        }
        lock.lock();
        spare_ = std::move(taken); // empty again: its slots serve the next swap
        return out;
    }

    std::optional<T> popLocked() {
        if (items_.empty()) {
            return std::nullopt;
        }
        auto entry = items_.pop();
        weight_ -= entry.weight;
        return std::move(entry.item);
    }

    struct Entry {
        T item;
        std::size_t weight;
    };

    // A ring of slots that grows by doubling and is then reused, so that a
    // busy queue costs no allocation per item.
    class Ring {
    public:
        Ring() = default;
        Ring(Ring&& other) noexcept
            : slots_(std::move(other.slots_)), head_(std::exchange(other.head_, 0)),
              count_(std::exchange(other.count_, 0)) {
            other.slots_.clear();
        }
        Ring& operator=(Ring&& other) noexcept {
            slots_ = std::move(other.slots_);
            other.slots_.clear();
            head_ = std::exchange(other.head_, 0);
            count_ = std::exchange(other.count_, 0);
            return *this;
        }

        bool empty() const { return count_ == 0; }
        std::size_t size() const { return count_; }

        void push(T item, std::size_t weight) {
            if (count_ == slots_.size()) {
                grow();
            }
            slots_[(head_ + count_) % slots_.size()].emplace(Entry{std::move(item), weight});
            ++count_;
        }

        // Only when not empty.
        Entry pop() {
            auto& slot = slots_[head_];
            Entry entry = std::move(*slot);
            slot.reset();
            head_ = (head_ + 1) % slots_.size();
            --count_;
            return entry;
        }

    private:
        void grow() {
            std::vector<std::optional<Entry>> bigger(std::max<std::size_t>(4, slots_.size() * 2));
            for (std::size_t i = 0; i < count_; ++i) {
                bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
            }
            slots_ = std::move(bigger);
            head_ = 0;
        }

        std::vector<std::optional<Entry>> slots_;
        std::size_t head_ = 0;
        std::size_t count_ = 0;
    };

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable ready_; // items to take
    // How many queued items wake the consumer: 1, or more while it gathers
    // (when the queue also takes that many).
    std::size_t wakeAt_ = 1;
    std::size_t weight_ = 0;
    Ring items_;
    Ring spare_; // always empty; storage for the next takeAll
};

// A periodic tick that keeps at most one pending tick: ticks that fall while
// the caller is busy are dropped, so a slow caller is never handed a burst.
class Ticker {
public:
    explicit Ticker(Clock::duration period, Clock::time_point start = Clock::now());

    // Waits for the next tick. False when the token stopped first.
    bool wait(base::StopToken stop);

    Clock::duration period() const { return period_; }

private:
    Clock::duration period_;
    Clock::time_point next_;
};

} // namespace kestrune::base
