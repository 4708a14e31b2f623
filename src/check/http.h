#pragma once

// The HTTP check with its limits open to the caller, so tests can shorten
// them; startHTTP of routines.h runs it with the defaults.

#include <chrono>
#include <cstdint>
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

// An HTTP check's settings in their typed form.
struct HttpSettings {
    std::string url;
    std::string method;              // "GET" when the map names none
    std::int64_t expectedStatus = 0; // 200 when the map names none
};

// The settings of `config`; the error "missing url" when it names no URL.
base::Result<HttpSettings> readHttpSettings(const protocol::Json& config);

// One run of `settings`: `result` carries the identifiers and the time
// stamp. Reports as startHTTPWith does.
void startHTTPRun(const HttpSettings& settings, protocol::CheckResultPayload result, base::StopToken stop,
                  const HttpCheckOptions& options, RoutineDone done);

// Starts the check on the HTTP client and returns at once; `done` is called
// once, on the HTTP client's thread (or on this one when the settings or the
// URL are refused before any network activity).
void startHTTPWith(const protocol::AgentAssignmentConfig& a, const std::string& ts, base::StopToken stop,
                   const HttpCheckOptions& options, RoutineDone done);

// The same, waiting for the outcome.
RoutineResult checkHTTP(const protocol::AgentAssignmentConfig& a, const std::string& ts, base::StopToken stop,
                        const HttpCheckOptions& options);

} // namespace kestrune::check
