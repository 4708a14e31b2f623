// The internal header comes first: it includes <utility> before Asio, which
// MinGW needs.
#include "engine/internal/context.h"

#include "engine/timer.h"
#include "engine/timer_queue.h"

#include <limits>

namespace kestrune::engine {

struct TimerState {
    std::function<void()> fire;
    Clock::time_point due{};
    std::uint64_t order = 0;       // ties of one due time fire in arming order
    std::size_t slot = kNotQueued; // index in the heap; guarded by the queue's mutex
    static constexpr std::size_t kNotQueued = std::numeric_limits<std::size_t>::max();
};

namespace {

bool earlier(const TimerState& a, const TimerState& b) { return a.due != b.due ? a.due < b.due : a.order < b.order; }

} // namespace

TimerQueue::TimerQueue(asio::io_context& io, Clock::duration slack, bool spread)
    : io_(io), alarm_(std::make_unique<asio::steady_timer>(io)), slack_(slack), spread_(spread) {}

TimerQueue::~TimerQueue() = default;

void TimerQueue::close() {
    std::unique_ptr<asio::steady_timer> alarm;
    std::vector<std::shared_ptr<TimerState>> heap;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        alarm = std::move(alarm_);
        heap.swap(heap_);
        for (const auto& state : heap) {
            state->slot = TimerState::kNotQueued;
        }
    }
    // The alarm goes while the context still exists; the handlers dropped
    // here may own timers, which take the lock to cancel themselves.
}

void TimerQueue::arm(const std::shared_ptr<TimerState>& state, Clock::time_point due) {
    std::lock_guard lock(mutex_);
    if (closed_) {
        return;
    }
    if (state->slot != TimerState::kNotQueued) {
        removeAt(state->slot);
    }
    state->due = clampDeadline(due);
    state->order = nextOrder_++;
    state->slot = heap_.size();
    heap_.push_back(state);
    siftUp(state->slot);
    wake();
}

bool TimerQueue::cancel(TimerState& state) {
    std::lock_guard lock(mutex_);
    if (state.slot == TimerState::kNotQueued) {
        return false;
    }
    removeAt(state.slot);
    return true;
}

void TimerQueue::wake() {
    if (heap_.empty() || !alarm_) {
        return;
    }
    // Never sooner than the slack after the last wake-up: handlers due in
    // between run together with the next batch.
    const Clock::time_point wanted = std::max(heap_.front()->due, lastWake_ + slack_);
    if (armed_ && wanted >= armedFor_) {
        return;
    }
    armed_ = true;
    armedFor_ = wanted;
    const std::uint64_t generation = ++generation_;
    alarm_->expires_at(wanted);
    alarm_->async_wait([this, generation](const ErrorCode& error) {
        if (!error) {
            ring(generation);
        }
    });
}

void TimerQueue::ring(std::uint64_t generation) {
    std::vector<std::shared_ptr<TimerState>> due;
    {
        std::lock_guard lock(mutex_);
        // A superseded wait that completed before its re-arm could cancel it.
        if (closed_ || generation != generation_) {
            return;
        }
        armed_ = false;
        // The batch reuses the last one's storage: no allocation per wake.
        due.swap(spare_);
        const auto now = Clock::now();
        lastWake_ = now;
        while (!heap_.empty() && heap_.front()->due <= now) {
            due.push_back(heap_.front());
            removeAt(0);
        }
        wake();
    }
    for (auto& state : due) {
        if (spread_) {
            // Several engine threads: each handler may run on any of them.
            asio::post(io_, [state = std::move(state)] { fireOne(state); });
        } else {
            fireOne(state);
        }
    }
    due.clear();
    std::lock_guard lock(mutex_);
    if (spare_.capacity() < due.capacity()) {
        spare_.swap(due);
    }
}

void TimerQueue::fireOne(const std::shared_ptr<TimerState>& state) {
    try {
        state->fire();
    } catch (const std::exception& error) {
        base::logLine(std::string("engine: a timer failed: ") + error.what());
    } catch (...) {
        base::logLine("engine: a timer failed");
    }
}

void TimerQueue::removeAt(std::size_t slot) {
    heap_[slot]->slot = TimerState::kNotQueued;
    const std::size_t last = heap_.size() - 1;
    if (slot != last) {
        heap_[slot] = std::move(heap_[last]);
        heap_[slot]->slot = slot;
        heap_.pop_back();
        siftDown(siftUp(slot));
    } else {
        heap_.pop_back();
    }
}

std::size_t TimerQueue::siftUp(std::size_t slot) {
    while (slot > 0) {
        const std::size_t parent = (slot - 1) / 2;
        if (!earlier(*heap_[slot], *heap_[parent])) {
            break;
        }
        swapSlots(slot, parent);
        slot = parent;
    }
    return slot;
}

void TimerQueue::siftDown(std::size_t slot) {
    for (;;) {
        const std::size_t left = 2 * slot + 1;
        const std::size_t right = left + 1;
        std::size_t first = slot;
        if (left < heap_.size() && earlier(*heap_[left], *heap_[first])) {
            first = left;
        }
        if (right < heap_.size() && earlier(*heap_[right], *heap_[first])) {
            first = right;
        }
        if (first == slot) {
            return;
        }
        swapSlots(slot, first);
        slot = first;
    }
}

void TimerQueue::swapSlots(std::size_t a, std::size_t b) {
    std::swap(heap_[a], heap_[b]);
    heap_[a]->slot = a;
    heap_[b]->slot = b;
}

std::size_t TimerQueue::size() const {
    std::lock_guard lock(mutex_);
    return heap_.size();
}

Timer::Timer(Engine& engine, std::function<void()> fire)
    : queue_(timerQueueOf(engine)), state_(std::make_shared<TimerState>()) {
    state_->fire = std::move(fire);
}

Timer::~Timer() { cancel(); }

void Timer::at(base::Clock::time_point due) { queue_->arm(state_, due); }

bool Timer::cancel() { return queue_->cancel(*state_); }

} // namespace kestrune::engine
