#pragma once

// A blocking resolver call on the engine's lookup pool, heard on an
// operation's strand.

#include "engine/internal/context.h"

namespace kestrune::engine {

template <class T>
struct LookupOutcome {
    net::LookupEnd end = net::LookupEnd::TimedOut;
    std::optional<T> answer; // set when Answered
};

// One blocking resolver call run on the engine's lookup pool, heard on the
// caller's strand: its answer, or the deadline or the stop, whichever comes
// first. What the caller gives up on finishes unobserved on the pool.
template <class T>
class AsyncLookup : public std::enable_shared_from_this<AsyncLookup<T>> {
public:
    using Done = std::function<void(LookupOutcome<T>)>;
    AsyncLookup(EngineContext& engine, Strand callerStrand, base::StopToken stop, Done done)
        : strand(std::move(callerStrand)), pool_(&engine.lookups), gate_(engine.gate), timer_(strand),
          stop_(std::move(stop)), done_(std::move(done)) {}

    Strand strand;

    // On the strand.
    void start(std::function<T()> lookup, Clock::time_point deadline) {
        hookStop(stopHook_, stop_, this->shared_from_this());
        if (stop_.stop_requested()) {
            onStop();
            return;
        }
        timer_.expires_at(clampDeadline(deadline));
        timer_.async_wait([self = this->shared_from_this()](const ErrorCode& result) {
            if (result != asio::error::operation_aborted) {
                self->finish({net::LookupEnd::TimedOut, std::nullopt});
            }
        });
        std::weak_ptr<AsyncLookup> weak = this->shared_from_this();
        // The job may outlive the engine (the resolver cannot be
        // interrupted): it reaches the engine only through the gate.
        pool_->submit([weak, gate = gate_, lookup = std::move(lookup)] {
            bool wanted = false;
            gate->ifOpen([&] {
                const auto alive = weak.lock();
                wanted = alive && !alive->over_;
            });
            if (!wanted) {
                return; // given up on while it waited its turn
            }
            auto answer = lookup();
            gate->ifOpen([&] {
                if (auto self = weak.lock()) {
                    asio::post(self->strand, [self, answer = std::move(answer)]() mutable {
                        self->finish({net::LookupEnd::Answered, std::move(answer)});
                    });
                }
            });
        });
    }

    void onStop() { finish({net::LookupEnd::Stopped, std::nullopt}); }

private:
    void finish(LookupOutcome<T> outcome) {
        if (over_.exchange(true)) {
            return;
        }
        ErrorCode ignored;
        timer_.cancel(ignored);
        stopHook_.reset();
        complete(done_, std::move(outcome));
    }

    net::LookupPool* pool_;
    std::shared_ptr<EngineGate> gate_;
    asio::steady_timer timer_;
    base::StopToken stop_;
    Done done_;
    std::optional<StopHook> stopHook_;
    // Read by a pool thread to skip a lookup nobody waits for any more.
    std::atomic<bool> over_{false};
};

// Runs `lookup` on the engine's lookup pool until `deadline` or `stop`;
// `done` runs once, on `strand`.
template <class F, class T = std::invoke_result_t<F&>>
void lookUpOnEngine(EngineContext& engine, Strand strand, F lookup, Clock::time_point deadline, base::StopToken stop,
                    std::type_identity_t<std::function<void(LookupOutcome<T>)>> done) {
    auto op = std::make_shared<AsyncLookup<T>>(engine, std::move(strand), std::move(stop), std::move(done));
    asio::post(op->strand, [op, lookup = std::function<T()>(std::move(lookup)), deadline]() mutable {
        op->start(std::move(lookup), deadline);
    });
}

} // namespace kestrune::engine
