#pragma once

// Stop tokens: the cancellation signal every wait of the agent listens to.
//
// These mirror std::stop_source, std::stop_token and std::stop_callback (same
// member names, so call sites read the same). They exist because the standard
// ones cannot be trusted on the Windows toolchain: when a stop_callback is
// destroyed while its callback runs on another thread, libstdc++ 12 waits for
// that callback through std::binary_semaphore, and without futexes that wait
// checks the count and then sleeps without holding the lock the releasing
// thread notifies under. A release landing in between is lost and the
// destroying thread sleeps for good (a worker that never ends, so a stop that
// never completes). Here that wait is a condition variable guarded by the
// state's mutex, and a running callback is tracked under the same mutex.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace kestrune::base {

namespace detail {

struct StopRegistration {
    using InvokeFn = void (*)(StopRegistration&) noexcept;
    explicit StopRegistration(InvokeFn invokeFn) : invoke(invokeFn) {}
    InvokeFn invoke;
    StopRegistration* prev = nullptr;
    StopRegistration* next = nullptr;
    bool linked = false;
};

class StopState {
public:
    bool stopRequested() const noexcept { return stopped_.load(std::memory_order_acquire); }
    // False when the stop already happened: the caller runs its callback itself.
    bool add(StopRegistration& registration);
    // Unlinks a registration; when its callback is running on another thread,
    // waits for it to return first.
    void remove(StopRegistration& registration);
    // Runs every registered callback on the calling thread. False when the
    // stop had already been requested.
    bool requestStop();

private:
    void unlinkLocked(StopRegistration& registration);

    std::mutex mutex_;
    std::condition_variable callbackDone_;
    std::atomic<bool> stopped_{false};
    StopRegistration* head_ = nullptr;
    StopRegistration* running_ = nullptr;
    std::thread::id stoppingThread_;
};

} // namespace detail

class StopToken {
public:
    StopToken() noexcept = default;
    bool stop_requested() const noexcept { return state_ && state_->stopRequested(); }
    // False for a token made without a source: it can never stop.
    bool stop_possible() const noexcept { return state_ != nullptr; }
    // Equal when both come from the same source, or neither has one.
    friend bool operator==(const StopToken& a, const StopToken& b) noexcept { return a.state_ == b.state_; }

private:
    friend class StopSource;
    template <class Callback>
    friend class StopCallback;
    explicit StopToken(std::shared_ptr<detail::StopState> state) noexcept : state_(std::move(state)) {}
    std::shared_ptr<detail::StopState> state_;
};

class StopSource {
public:
    StopSource() : state_(std::make_shared<detail::StopState>()) {}
    // True when this call made the stop; callbacks run before it returns.
    // Const like a shared handle: copies share one state.
    bool request_stop() const noexcept { return state_->requestStop(); }
    bool stop_requested() const noexcept { return state_->stopRequested(); }
    StopToken get_token() const noexcept { return StopToken(state_); }

private:
    std::shared_ptr<detail::StopState> state_;
};

// Runs `callback` once when the token stops: on the stopping thread, or at
// once on this thread when the token has already stopped. The destructor
// returns only after a callback running elsewhere has returned, so the
// callback may use anything that outlives this object.
template <class Callback>
class StopCallback : private detail::StopRegistration {
public:
    template <class C>
    StopCallback(const StopToken& token, C&& callback)
        : detail::StopRegistration(&StopCallback::invokeThis), callback_(std::forward<C>(callback)),
          state_(token.state_ && token.state_->add(*this) ? token.state_ : nullptr) {
        if (token.state_ && !state_) {
            callback_(); // already stopped
        }
    }

    ~StopCallback() {
        if (state_) {
            state_->remove(*this);
        }
    }

    StopCallback(const StopCallback&) = delete;
    StopCallback& operator=(const StopCallback&) = delete;

private:
    static void invokeThis(detail::StopRegistration& registration) noexcept {
        static_cast<StopCallback&>(registration).callback_();
    }

    Callback callback_;
    std::shared_ptr<detail::StopState> state_;
};

template <class Callback>
StopCallback(StopToken, Callback) -> StopCallback<Callback>;

} // namespace kestrune::base
