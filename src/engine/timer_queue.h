#pragma once

// The queue behind engine::Timer (timer.h), for the engine's own files: the
// engine makes one, and closes it when its threads have ended.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/sync.h"
#include "engine/engine.h"

namespace kestrune::engine {

struct TimerState;

class TimerQueue {
public:
    // `spread`: hand each due handler to the context on its own, so that
    // several threads share a burst; with one thread they run in turn.
    TimerQueue(boost::asio::io_context& io, base::Clock::duration slack, bool spread);
    ~TimerQueue();
    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;

    void arm(const std::shared_ptr<TimerState>& state, base::Clock::time_point due);
    bool cancel(TimerState& state);
    // Drops every pending due time; arming does nothing after it. Called once
    // the engine's threads have ended, before its context goes.
    void close();
    // Due times pending.
    std::size_t size() const;

private:
    void wake();
    void ring(std::uint64_t generation);
    static void fireOne(const std::shared_ptr<TimerState>& state);
    void removeAt(std::size_t slot);
    std::size_t siftUp(std::size_t slot);
    void siftDown(std::size_t slot);
    void swapSlots(std::size_t a, std::size_t b);

    boost::asio::io_context& io_;
    mutable std::mutex mutex_;
    std::unique_ptr<boost::asio::steady_timer> alarm_; // guarded by mutex_, null once closed
    std::vector<std::shared_ptr<TimerState>> heap_;    // guarded by mutex_
    std::vector<std::shared_ptr<TimerState>> spare_;   // guarded by mutex_: storage for the next batch
    std::uint64_t nextOrder_ = 0;
    std::uint64_t generation_ = 0; // of the alarm's current wait
    bool armed_ = false;
    base::Clock::time_point armedFor_{};
    base::Clock::time_point lastWake_{};
    bool closed_ = false;
    const base::Clock::duration slack_;
    const bool spread_;
};

std::shared_ptr<TimerQueue> timerQueueOf(Engine& engine);

} // namespace kestrune::engine
