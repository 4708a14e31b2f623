#include "net/lookup_pool.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <thread>

#include "base/log.h"

namespace kestrune::net {

LookupPool::LookupPool(unsigned threads, std::chrono::milliseconds idleLimit) : state_(std::make_shared<State>()) {
    state_->limit = std::max(threads, 1u);
    state_->idleLimit = idleLimit;
}

void LookupPool::submit(std::function<void()> job) {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) {
        return;
    }
    state_->jobs.push_back(std::move(job));
    if (state_->idle > 0) {
        state_->wake.notify_one();
        return;
    }
    if (state_->running < state_->limit) {
        try {
            std::thread([state = state_] { work(state); }).detach();
            ++state_->running;
        } catch (const std::system_error& error) {
            // The jobs wait for a thread that is running; with none, their
            // callers give up at their deadlines as on a resolver that never
            // answered.
            base::logLine(std::string("lookup: cannot start a thread: ") + error.what());
        }
    }
}

void LookupPool::close() {
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->jobs.clear();
        state_->wake.notify_all();
    }
    std::lock_guard lock(state_->deliveryMutex);
    state_->deliveryClosed = true;
}

void LookupPool::work(const std::shared_ptr<State>& state) {
    std::unique_lock lock(state->mutex);
    while (!state->closed) {
        if (state->jobs.empty()) {
            ++state->idle;
            const bool woken =
                state->wake.wait_for(lock, state->idleLimit, [&] { return state->closed || !state->jobs.empty(); });
            --state->idle;
            if (!woken) {
                break; // idle too long: the next submit starts a thread again
            }
            continue;
        }
        auto job = std::move(state->jobs.front());
        state->jobs.pop_front();
        lock.unlock();
        try {
            job();
        } catch (const std::exception& error) {
            base::logLine(std::string("lookup: a name lookup failed: ") + error.what());
        } catch (...) {
            base::logLine("lookup: a name lookup failed");
        }
        job = nullptr;
        lock.lock();
    }
    --state->running;
}

} // namespace kestrune::net
