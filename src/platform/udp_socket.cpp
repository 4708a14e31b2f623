#include "platform/udp_socket.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kestrune::platform {

Clock::time_point deadlineAfter(Clock::duration after) {
    const auto now = Clock::now();
    if (after <= Clock::duration::zero()) {
        return now;
    }
    if (after >= Clock::time_point::max() - now) {
        return Clock::time_point::max();
    }
    return now + after;
}

namespace detail {

bool runWithin(std::function<void()> work, Clock::time_point deadline, std::stop_token stop) {
    struct State {
        std::mutex mutex;
        std::condition_variable_any changed;
        bool done = false;
    };
    auto state = std::make_shared<State>();
    try {
        std::thread([state, work = std::move(work)] {
            work();
            std::lock_guard lock(state->mutex);
            state->done = true;
            state->changed.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    std::unique_lock lock(state->mutex);
    state->changed.wait_until(lock, stop, deadline, [&] { return state->done; });
    return state->done;
}

} // namespace detail
} // namespace kestrune::platform
