#pragma once

// The HTTP check with its limits open to the caller, so tests can shorten
// them; startHTTP of routines.h runs it with the defaults.

#include <chrono>
#include <string>

#include "check/routines.h"
#include "base/stop.h"

namespace kestrune::check {

inline constexpr std::chrono::milliseconds kHttpCheckTimeLimit{30000};

struct HttpCheckOptions {
    // The whole exchange: resolution, connection, TLS, redirects, final head.
    std::chrono::milliseconds timeLimit = kHttpCheckTimeLimit;
    // Tests only: roots trusted instead of the system's (see HttpRequest).
    std::string trustedCaFile;
};

// Starts the check on the HTTP client and returns at once; `done` is called
// once, on the HTTP client's thread (or on this one when the settings or the
// URL are refused before any network activity).
void startHTTPWith(const protocol::AgentAssignmentConfig& a, const std::string& ts, base::StopToken stop,
                   const HttpCheckOptions& options, RoutineDone done);

// The same, waiting for the outcome.
RoutineResult checkHTTP(const protocol::AgentAssignmentConfig& a, const std::string& ts, base::StopToken stop,
                        const HttpCheckOptions& options);

} // namespace kestrune::check
