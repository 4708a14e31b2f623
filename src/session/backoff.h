#pragma once

// The wait between dials: a base delay doubled per failed attempt up to a
// ceiling, jittered either way so that a fleet of agents whose backend came
// back does not dial it in step.

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>

namespace kestrune::session {

struct BackoffOptions {
    // `base` doubled per failed attempt up to `max`, jittered by `jitter`
    // either way, never below `min`.
    std::chrono::milliseconds base{1000};
    std::chrono::milliseconds max{30000};
    std::chrono::milliseconds min{1000};
    double jitter = 0.2;
    // The attempt count stops here: far beyond the point where `max` rules.
    std::int64_t maxAttempt = 20;
    // A connection this old, or one whose backend has sent a message, starts
    // the back-off again when it ends.
    std::chrono::milliseconds healthyAfter{60000};
};

// One step as a pure rule: the delay for `attempt` with the random number r
// in [0, 1).
std::chrono::milliseconds reconnectDelayFor(std::int64_t attempt, double r, const BackoffOptions& options);

// The session loop's back-off; one thread only.
class Backoff {
public:
    // `random` is uniform in [0, 1); empty for a source of the back-off's own.
    Backoff(BackoffOptions options, std::function<double()> random);

    // The wait before the next dial; advances the attempt count.
    std::chrono::milliseconds next();
    // The next wait is the base delay again.
    void reset() { attempt_ = 0; }
    const BackoffOptions& options() const { return options_; }

private:
    const BackoffOptions options_;
    const std::function<double()> random_;
    std::mt19937_64 source_{std::random_device{}()};
    std::int64_t attempt_ = 0;
};

} // namespace kestrune::session
