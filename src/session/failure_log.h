#pragma once

// Connection failures as log lines. Each is an error line on standard error
// every time, but it reaches the log forwarder (the Windows Event Log) only
// for the first failure and then at most once per interval: an agent whose
// backend is down for a day would otherwise fill the Application log.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "base/sync.h"

namespace kestrune::session {

class FailureLog {
public:
    explicit FailureLog(std::chrono::milliseconds forwardEvery) : forwardEvery_(forwardEvery) {}

    // From any thread.
    void error(const std::string& message);
    // A line that comes with every attempt ("ws: connecting to ..."): the
    // information level, reaching the forwarder at most once per interval
    // and not while a failure forwarded within it tells the story already,
    // so that an outage costs the Event Log about one entry per interval.
    void info(const std::string& message);

private:
    const std::chrono::milliseconds forwardEvery_;
    std::mutex mu_;
    std::optional<base::Clock::time_point> forwardedAt_;     // guarded by mu_
    std::optional<base::Clock::time_point> infoForwardedAt_; // guarded by mu_

    bool forwardNow(std::optional<base::Clock::time_point>& last);
};

} // namespace kestrune::session
