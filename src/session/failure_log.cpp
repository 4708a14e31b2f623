/*
 * Limits what reaches the log forwarder with two timestamps under one mutex, one for errors and
 * one for information lines, while the logging itself runs outside the lock.
 */
#include "session/failure_log.h"

#include "base/log.h"

namespace kestrune::session {

bool FailureLog::forwardNow(std::optional<base::Clock::time_point>& last) {
    const auto now = base::Clock::now();
    std::lock_guard lock(mu_);
    if (!last || now - *last >= forwardEvery_) {
        last = now;
        return true;
    }
    return false;
}

void FailureLog::error(const std::string& message) {
    const bool forward = forwardNow(forwardedAt_);
    base::logError(message, forward ? base::LogReach::everywhere : base::LogReach::standardErrorOnly);
}

void FailureLog::info(const std::string& message) {
    bool failing = false;
    {
        std::lock_guard lock(mu_);
        failing = forwardedAt_ && base::Clock::now() - *forwardedAt_ < forwardEvery_;
    }
    // The test order matters: a line held back by a recent failure leaves infoForwardedAt_
    // untouched.
    const bool forward = !failing && forwardNow(infoForwardedAt_);
    base::logLine(message, forward ? base::LogReach::everywhere : base::LogReach::standardErrorOnly);
}

} // namespace kestrune::session
