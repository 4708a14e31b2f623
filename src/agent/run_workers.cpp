#include "agent/run_workers.h"

#include <exception>
#include <system_error>

#include "base/log.h"

namespace kestrune::agent {

RunWorkers::~RunWorkers() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (auto& thread : threads) {
        thread.join();
    }
}

void RunWorkers::submit(std::function<void()> run) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(run));
    if (idle_ >= queue_.size()) {
        lock.unlock();
        wake_.notify_one();
        return;
    }
    try {
        threads_.emplace_back([this] { work(); });
    } catch (const std::system_error& error) {
        // The run waits for a worker already there; with none at all it
        // runs here, since nothing else would ever take it.
        base::logLine(std::string("scheduler: cannot start a worker: ") + error.what());
        if (threads_.empty()) {
            auto job = std::move(queue_.back());
            queue_.pop_back();
            lock.unlock();
            job();
        }
    }
}

void RunWorkers::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            if (closing_) {
                return;
            }
            ++idle_;
            wake_.wait(lock, [&] { return closing_ || !queue_.empty(); });
            --idle_;
            continue;
        }
        auto run = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            run();
        } catch (const std::exception& error) {
            base::logLine(std::string("scheduler: a run failed: ") + error.what());
        }
        run = nullptr;
        lock.lock();
    }
}

RunWorkers::Stats RunWorkers::stats() const {
    std::lock_guard lock(mutex_);
    return Stats{threads_.size(), threads_.size()};
}

} // namespace kestrune::agent
