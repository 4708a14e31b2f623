#include "session/failure_log.h"

#include "base/log.h"

namespace kestrune::session {

void FailureLog::error(const std::string& message) {
    const auto now = base::Clock::now();
    base::LogReach reach = base::LogReach::standardErrorOnly;
    {
        std::lock_guard lock(mu_);
        if (!forwardedAt_ || now - *forwardedAt_ >= forwardEvery_) {
            forwardedAt_ = now;
            reach = base::LogReach::everywhere;
        }
    }
    base::logError(message, reach);
}

} // namespace kestrune::session
