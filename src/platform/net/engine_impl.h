#pragma once

// The engine's insides, for the operation files beside engine.cpp (and for
// them alone): the Asio context its threads run, the name-lookup pool, and the
// small helpers every operation uses to finish once and to hear a stop.
// <utility> first: Asio uses std::exchange without including it, which
// MinGW's library needs.
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/stop.h"
#include "base/sync.h"
#include "platform/net/engine.h"
#include "platform/net/dial_os.h"

namespace kestrune::platform::net {

namespace asio = boost::asio;
using Clock = base::Clock;
using ErrorCode = boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;

// Deadlines far in the future stay representable for the timers.
inline Clock::time_point clampDeadline(Clock::time_point at) {
    const auto latest = Clock::now() + std::chrono::hours(24 * 365);
    return std::min(at, latest);
}

// Runs a completion and keeps what it throws inside the engine's thread.
template <class Done, class... Args>
void complete(Done& done, Args&&... args) {
    if (!done) {
        return;
    }
    auto call = std::move(done);
    done = nullptr;
    try {
        call(std::forward<Args>(args)...);
    } catch (const std::exception& error) {
        base::logLine(std::string("engine: a completion failed: ") + error.what());
    } catch (...) {
        base::logLine("engine: a completion failed");
    }
}

// Opens `socket` for `protocol` through the system side, so that it is not
// inherited by the tool processes the agent starts.
template <class Socket, class Protocol>
int openSocket(Socket& socket, const Protocol& protocol) {
    const auto opened = netos::openEngineSocket(protocol.family(), protocol.type(), protocol.protocol());
    if (opened.handle == -1) {
        return opened.error;
    }
    ErrorCode error;
    socket.assign(protocol, static_cast<typename Socket::native_handle_type>(opened.handle), error);
    if (error) {
        netos::closeSocket(opened.handle);
        return error.value();
    }
    return 0;
}

// Name lookups on a bounded set of threads. The system resolver cannot be
// interrupted, so the threads are detached: one still busy when the engine
// goes finishes on its own and delivers nothing. `ifOpen` runs a delivery
// only while the engine lives, under the lock its destructor takes.
class LookupPool {
public:
    explicit LookupPool(unsigned threads) : state_(std::make_shared<State>()) { state_->limit = std::max(threads, 1u); }

    void submit(std::function<void()> job) {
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
                std::thread([state = state_] { work(*state); }).detach();
                ++state_->running;
            } catch (const std::system_error& error) {
                // The jobs wait for a thread that is running; with none, they
                // end at their deadlines like a lookup that never answered.
                base::logLine(std::string("engine: cannot start a lookup thread: ") + error.what());
            }
        }
    }

    template <class F>
    void ifOpen(F&& deliver) {
        std::lock_guard lock(state_->deliveryMutex);
        if (!state_->deliveryClosed) {
            deliver();
        }
    }

    void close() {
        {
            std::lock_guard lock(state_->mutex);
            state_->closed = true;
            state_->jobs.clear();
            state_->wake.notify_all();
        }
        std::lock_guard lock(state_->deliveryMutex);
        state_->deliveryClosed = true;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> jobs;
        unsigned limit = 1;
        unsigned running = 0;
        unsigned idle = 0;
        bool closed = false;
        std::mutex deliveryMutex;
        bool deliveryClosed = false;
    };

    static void work(State& state) {
        std::unique_lock lock(state.mutex);
        while (!state.closed) {
            if (state.jobs.empty()) {
                ++state.idle;
                state.wake.wait(lock, [&] { return state.closed || !state.jobs.empty(); });
                --state.idle;
                continue;
            }
            auto job = std::move(state.jobs.front());
            state.jobs.pop_front();
            lock.unlock();
            try {
                job();
            } catch (...) {
                base::logLine("engine: a name lookup failed");
            }
            job = nullptr;
            lock.lock();
        }
        --state.running;
    }

    std::shared_ptr<State> state_;
};

struct Engine::Impl {
    explicit Impl(const EngineOptions& options);

    unsigned threadCount;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    LookupPool lookups;
    std::vector<std::thread> threads;
};

using StopHook = base::StopCallback<std::function<void()>>;

// Registers `onStop` to run on the operation's strand when `stop` stops; the
// hook holds the operation weakly, so a finished operation is not kept.
template <class Op>
void hookStop(std::optional<StopHook>& hook, const base::StopToken& stop, const std::shared_ptr<Op>& op) {
    hook.reset();
    if (!stop.stop_possible()) {
        return;
    }
    std::weak_ptr<Op> weak = op;
    Strand strand = op->strand;
    hook.emplace(stop, std::function<void()>([weak, strand] {
                     asio::post(strand, [weak] {
                         if (auto self = weak.lock()) {
                             self->onStop();
                         }
                     });
                 }));
}

} // namespace kestrune::platform::net
