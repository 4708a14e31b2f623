#pragma once

// The check dispatcher: one run of one assignment, always ending in a result.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "check/routines.h"
#include "base/stop.h"
#include "protocol/types.h"

namespace kestrune::check {

// Runs the check the assignment's target kind names and gives its result,
// time-stamped with the moment the run began. A routine's error becomes a
// "down" result carrying the error's text; "group" and unknown kinds, and
// settings beyond the agent's limits (check/limits.h), are answered "down"
// without any network activity. `stop` makes a routine give up early; the
// scheduler drops what such a run reports.
protocol::CheckResultPayload Run(const protocol::AgentAssignmentConfig& a, base::StopToken stop = {});

// What Run dispatches to, replaceable for tests.
struct Dispatch {
    using Routine = std::function<RoutineResult(const protocol::AgentAssignmentConfig&, const std::string&,
                                                base::StopToken)>;
    Routine http = checkHTTP;
    Routine tcp = checkTCP;
    Routine icmp = checkICMP;
    Routine icmpGroup = checkICMPGroup;
    Routine snmp = checkSNMP;
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};
protocol::CheckResultPayload runWith(const protocol::AgentAssignmentConfig& a, base::StopToken stop,
                                     const Dispatch& dispatch);

// A "down" result: identifiers and time stamp, the error, nothing else.
protocol::CheckResultPayload downResult(const protocol::AgentAssignmentConfig& a, const std::string& ts,
                                        std::string error);

// Whole milliseconds since `started`, the remainder dropped.
inline std::int64_t elapsedMs(std::chrono::steady_clock::time_point started) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
}

} // namespace kestrune::check
