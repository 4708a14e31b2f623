#pragma once

// Threads for runs that block whoever calls them: the scheduler's blocking
// seam, where tests put a run that waits on a gate or sleeps. Every check the
// agent itself runs starts on the engine and never comes here.
//
// A queued run never waits behind a run that blocks: whenever a run is queued
// and no worker is free to take it, one more worker starts. Workers stay
// until the set goes, which first lets them finish every queued run.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrune::agent {

class RunWorkers {
public:
    RunWorkers() = default;
    ~RunWorkers();
    RunWorkers(const RunWorkers&) = delete;
    RunWorkers& operator=(const RunWorkers&) = delete;

    void submit(std::function<void()> run);

    struct Stats {
        std::size_t threads = 0;     // workers alive
        std::size_t peakThreads = 0; // most alive at once
    };
    Stats stats() const;

private:
    void work();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_; // guarded by mutex_
    std::size_t idle_ = 0;                    // workers waiting for a run
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

} // namespace kestrune::agent
