#pragma once

// Waiting for work that reports through a callback: the blocking form of an
// asynchronous operation.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kestrune::base {

// Calls `start` with a callback taking one T and waits until that callback
// has been called, then gives its value. The waiting state is shared with
// the callback, which may be called on any thread. The operation must call
// it exactly once.
template <class T, class Start>
T awaitReport(const Start& start) {
    struct Outcome {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<T> value;
    };
    auto outcome = std::make_shared<Outcome>();
    start([outcome](T value) {
        std::lock_guard lock(outcome->mutex);
        outcome->value.emplace(std::move(value));
        outcome->ready.notify_all();
    });
    std::unique_lock lock(outcome->mutex);
    outcome->ready.wait(lock, [&] { return outcome->value.has_value(); });
    return std::move(*outcome->value);
}

} // namespace kestrune::base
