#pragma once

// Timers on the check engine: what the scheduler's twenty thousand periodic
// tasks and the network sweep wait on, without a thread of their own. Every
// timer of one engine sits in one queue (a heap ordered by due time) under
// one system timer, so arming a timer costs a heap insertion and, only when
// it becomes the earliest, one re-arm of the system timer. A handler runs on
// an engine thread; it is given once, when the timer is made, so arming
// allocates nothing.
//
// Timers due close together are run together: after a wake-up the queue
// sleeps at least the engine's timer slack before the next, so a burst of
// due times costs a few wake-ups, each handler at most that much late and
// never early.

#include <functional>
#include <memory>

#include "base/sync.h"

namespace kestrune::engine {

class Engine;
class TimerQueue;
struct TimerState;

class Timer {
public:
    // `fire` runs on an engine thread each time the timer falls due. It must
    // not assume the Timer still exists: a timer dropped while its handler is
    // being called does not wait for it (capture weak references).
    Timer(Engine& engine, std::function<void()> fire);
    // Cancels a pending due time. Timers go before their engine does; one
    // left over after it went is inert.
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Fires at `due` (at the engine's next turn when it is not in the
    // future), replacing a due time still pending. Any thread.
    void at(base::Clock::time_point due);
    void after(base::Clock::duration delay) { at(base::deadlineAfter(delay)); }

    // Removes a pending due time; false when none was pending (the handler
    // may be running right now: cancelling does not wait for it). Any thread.
    bool cancel();

private:
    std::shared_ptr<TimerQueue> queue_;
    std::shared_ptr<TimerState> state_;
};

} // namespace kestrune::engine
