#pragma once

// Waiting for a blocking call that cannot be interrupted (a collector that
// reads the registry) no longer than a stop. The call runs on a detached
// thread that shares only a small state with its caller: when the caller
// gives up, the call finishes later, its value is dropped, and nothing it
// touches has gone away. (Name lookups have a bounded pool of their own:
// net/lookup_pool.h.)

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/stop.h"
#include "base/sync.h"

namespace kestrune::base {

// How a call run by callUntilStopped ended for its caller.
enum class CallEnd {
    Returned,   // the value is there
    Stopped,    // the stop came first (or had come before the call began)
    Threw,      // the call threw; failure() holds what it said
    NotStarted, // no thread could be started; failure() says why
};

template <class T>
class CallOutcome {
public:
    explicit CallOutcome(T value) : end_(CallEnd::Returned), value_(std::move(value)) {}
    explicit CallOutcome(CallEnd end, std::string failure = {}) : end_(end), failure_(std::move(failure)) {}

    CallEnd end() const { return end_; }
    bool returned() const { return end_ == CallEnd::Returned; }

    T& value() & { return *value_; }
    T&& value() && { return std::move(*value_); }

    const std::string& failure() const { return failure_; }

private:
    CallEnd end_;
    std::optional<T> value_;
    std::string failure_;
};

namespace detail {

template <class T>
struct DetachedCall {
    std::mutex mutex;
    StopCondition ended;
    std::optional<T> value;
    std::optional<std::string> failure;
};

template <class F, class T = std::invoke_result_t<F&>>
CallOutcome<T> callDetached(F call, const StopToken& stop) {
    static_assert(!std::is_void_v<T>, "the call must give a value");
    if (stop.stop_requested()) {
        return CallOutcome<T>(CallEnd::Stopped);
    }
    auto shared = std::make_shared<DetachedCall<T>>();
    try {
        std::thread([shared, call = std::move(call)]() mutable {
            std::optional<T> value;
            std::optional<std::string> failure;
            try {
                value.emplace(call());
            } catch (const std::exception& error) {
                failure = error.what();
            } catch (...) {
                failure = "unknown failure";
            }
            std::lock_guard lock(shared->mutex);
            shared->value = std::move(value);
            shared->failure = std::move(failure);
            shared->ended.notify_all();
        }).detach();
    } catch (const std::system_error& error) {
        return CallOutcome<T>(CallEnd::NotStarted, error.what());
    }
    std::unique_lock lock(shared->mutex);
    const auto over = [&] { return shared->value.has_value() || shared->failure.has_value(); };
    shared->ended.wait(lock, stop, over);
    // A value that arrived with the stop is still given.
    if (shared->value) {
        return CallOutcome<T>(std::move(*shared->value));
    }
    if (shared->failure) {
        return CallOutcome<T>(CallEnd::Threw, std::move(*shared->failure));
    }
    return CallOutcome<T>(CallEnd::Stopped);
}

} // namespace detail

// Runs `call` on a thread of its own and waits for its value or a stop,
// whichever comes first. A stop already requested starts nothing.
template <class F>
auto callUntilStopped(F call, const StopToken& stop) {
    return detail::callDetached(std::move(call), stop);
}

} // namespace kestrune::base
