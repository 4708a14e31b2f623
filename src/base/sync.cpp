#include "base/sync.h"

namespace kestrune::base {

struct Scope::State {
    struct Link {
        base::StopSource child;
        void operator()() const { child.request_stop(); }
    };
    base::StopSource source;
    // Registered on the parent's token; deregistered when this scope's last
    // copy goes, so short-lived children leave nothing behind in the parent.
    std::optional<base::StopCallback<Link>> parentLink;
};

Scope::Scope() : state_(std::make_shared<State>()) {}

Scope::Scope(std::shared_ptr<State> state) : state_(std::move(state)) {}

Scope Scope::child() const {
    auto state = std::make_shared<State>();
    state->parentLink.emplace(state_->source.get_token(), State::Link{state->source});
    return Scope(std::move(state));
}

void Scope::cancel() const { state_->source.request_stop(); }

bool Scope::cancelled() const { return state_->source.stop_requested(); }

base::StopToken Scope::token() const { return state_->source.get_token(); }

AnyStop::AnyStop(std::initializer_list<base::StopToken> tokens) {
    links_.reserve(tokens.size());
    for (const auto& token : tokens) {
        links_.push_back(std::make_unique<base::StopCallback<Link>>(token, Link{source_}));
    }
}

bool sleepUntil(base::StopToken stop, Clock::time_point deadline) {
    std::mutex mutex;
    std::condition_variable wake;
    // Registered before taking the lock: a token already stopped runs the
    // callback right here.
    base::StopCallback onStop(stop, [&] {
        std::lock_guard inner(mutex);
        wake.notify_all();
    });
    std::unique_lock lock(mutex);
    wake.wait_until(lock, deadline, [&] { return stop.stop_requested(); });
    return !stop.stop_requested() && Clock::now() >= deadline;
}

bool sleepFor(base::StopToken stop, Clock::duration duration) {
    return sleepUntil(std::move(stop), Clock::now() + duration);
}

void waitForStop(base::StopToken stop) {
    std::mutex mutex;
    std::condition_variable wake;
    // Registered before taking the lock: a token already stopped runs the
    // callback right here.
    base::StopCallback onStop(stop, [&] {
        std::lock_guard inner(mutex);
        wake.notify_all();
    });
    std::unique_lock lock(mutex);
    wake.wait(lock, [&] { return stop.stop_requested(); });
}

Ticker::Ticker(Clock::duration period, Clock::time_point start) : period_(period), next_(start + period) {}

bool Ticker::wait(base::StopToken stop) {
    const auto now = Clock::now();
    if (now < next_ && !sleepUntil(stop, next_)) {
        return false;
    }
    if (stop.stop_requested()) {
        return false;
    }
    // One pending tick is delivered now; the ones missed after it are dropped
    // and the schedule stays on its original grid.
    const auto after = Clock::now();
    const auto missed = (after - next_) / period_;
    next_ += period_ * (missed + 1);
    return true;
}

Clock::time_point deadlineAfter(std::chrono::nanoseconds after) {
    const auto now = Clock::now();
    if (after <= std::chrono::nanoseconds::zero()) {
        return now;
    }
    if (after >= std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now)) {
        return Clock::time_point::max();
    }
    return now + std::chrono::duration_cast<Clock::duration>(after);
}

} // namespace kestrune::base
