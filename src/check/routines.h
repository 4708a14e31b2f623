#pragma once

// The check routines the dispatcher selects by target kind. Each takes the
// assignment and the run's time stamp and gives either a complete result or
// an error whose text becomes the error of a "down" result. A routine never
// takes longer than its own time limits and ends early when `stop` is
// requested. Every routine starts its work and returns at once, reporting
// through a callback: TCP, SNMP, ICMP and ICMP groups wait on the check
// engine, HTTP on the HTTP client; none blocks its caller.

#include <functional>
#include <string>
#include <utility>

#include "base/result.h"
#include "base/stop.h"
#include "protocol/types.h"

namespace kestrune::engine {
class Engine;
}

namespace kestrune::check {

using RoutineResult = base::Result<protocol::CheckResultPayload>;

// Called once with the routine's outcome, on an engine thread (or at once on
// the caller's when the settings are refused before any network activity).
using RoutineDone = std::function<void(RoutineResult)>;
void startTCP(const protocol::AgentAssignmentConfig& a, const std::string& ts, base::StopToken stop,
              engine::Engine& engine, RoutineDone done);
// SNMP assignments that name no community use `defaultCommunity`, the
// agent's setting ("public" when that is empty).
inline constexpr const char* kDefaultSnmpCommunity = "public";
void startSNMP(const protocol::AgentAssignmentConfig& a, const std::string& ts, base::StopToken stop,
               engine::Engine& engine, RoutineDone done, const std::string& defaultCommunity = kDefaultSnmpCommunity);
// startSNMP with the agent's community setting bound, as the dispatcher takes it.
std::function<void(const protocol::AgentAssignmentConfig&, const std::string&, base::StopToken, engine::Engine&,
                   RoutineDone)>
snmpWithCommunity(std::string defaultCommunity);
void startICMP(const protocol::AgentAssignmentConfig& a, const std::string& ts, base::StopToken stop,
               engine::Engine& engine, RoutineDone done);
void startICMPGroup(const protocol::AgentAssignmentConfig& a, const std::string& ts, base::StopToken stop,
                    engine::Engine& engine, RoutineDone done);
// HTTP waits on the HTTP client (web/http_client.h) rather than the
// engine, and reports on that client's thread.
void startHTTP(const protocol::AgentAssignmentConfig& a, const std::string& ts, base::StopToken stop,
               engine::Engine& engine, RoutineDone done);

// Starts a routine and waits for its outcome: the blocking form.
RoutineResult awaitRoutine(const std::function<void(RoutineDone)>& start);

// A result record with the assignment's identifiers and the time stamp filled.
inline protocol::CheckResultPayload resultFor(const protocol::AgentAssignmentConfig& a, std::string ts) {
    protocol::CheckResultPayload result;
    result.TargetID = a.TargetID;
    result.AssignmentID = a.AssignmentID;
    result.Ts = std::move(ts);
    return result;
}

} // namespace kestrune::check
