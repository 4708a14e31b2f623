#pragma once

// The check routines the dispatcher selects by target kind. Each takes the
// assignment and the run's time stamp and gives either a complete result or
// an error whose text becomes the error of a "down" result. A routine never
// blocks beyond its own time limits and ends early when `stop` is requested.

#include <string>

#include "base/result.h"
#include "base/stop.h"
#include "protocol/types.h"

namespace kestrune::check {

using RoutineResult = base::Result<protocol::CheckResultPayload>;

RoutineResult checkHTTP(const protocol::AgentAssignmentConfig& a, const std::string& ts, base::StopToken stop = {});
RoutineResult checkTCP(const protocol::AgentAssignmentConfig& a, const std::string& ts, base::StopToken stop = {});
RoutineResult checkICMP(const protocol::AgentAssignmentConfig& a, const std::string& ts, base::StopToken stop = {});
RoutineResult checkICMPGroup(const protocol::AgentAssignmentConfig& a, const std::string& ts,
                             base::StopToken stop = {});
RoutineResult checkSNMP(const protocol::AgentAssignmentConfig& a, const std::string& ts, base::StopToken stop = {});

// A result record with the assignment's identifiers and the time stamp filled.
inline protocol::CheckResultPayload resultFor(const protocol::AgentAssignmentConfig& a, const std::string& ts) {
    protocol::CheckResultPayload result;
    result.TargetID = a.TargetID;
    result.AssignmentID = a.AssignmentID;
    result.Ts = ts;
    return result;
}

} // namespace kestrune::check
