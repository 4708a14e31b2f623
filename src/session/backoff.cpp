#include "session/backoff.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kestrune::session {

std::chrono::milliseconds reconnectDelayFor(std::int64_t attempt, double r, const BackoffOptions& options) {
    double base = static_cast<double>(options.base.count()) * std::pow(2.0, static_cast<double>(attempt));
    base = std::min(base, static_cast<double>(options.max.count()));
    double delay = base + (2 * r - 1) * (options.jitter * base);
    delay = std::max(delay, static_cast<double>(options.min.count()));
    return std::chrono::milliseconds(static_cast<std::int64_t>(delay));
}

Backoff::Backoff(BackoffOptions options, std::function<double()> random)
    : options_(std::move(options)), random_(std::move(random)) {}

std::chrono::milliseconds Backoff::next() {
    const double r = random_ ? random_() : std::uniform_real_distribution<double>(0.0, 1.0)(source_);
    const auto delay = reconnectDelayFor(attempt_, r, options_);
    attempt_ = std::min(attempt_ + 1, options_.maxAttempt);
    return delay;
}

} // namespace kestrune::session
