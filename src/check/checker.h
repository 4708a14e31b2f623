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

// What a Checker dispatches to, replaceable for tests. Each routine starts
// its run and reports later through its callback; tests put a blocking
// routine in with `blocking`.
struct Dispatch {
    using Routine =
        std::function<RoutineResult(const protocol::AgentAssignmentConfig&, const std::string&, base::StopToken)>;
    using EngineRoutine = std::function<void(const protocol::AgentAssignmentConfig&, const std::string&,
                                             base::StopToken, engine::Engine&, RoutineDone)>;
    EngineRoutine http = startHTTP;
    EngineRoutine tcp = startTCP;
    EngineRoutine icmp = startICMP;
    EngineRoutine icmpGroup = startICMPGroup;
    EngineRoutine snmp = snmpWithCommunity(kDefaultSnmpCommunity);
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };

    // A blocking routine in the place of an engine routine (tests).
    static EngineRoutine blocking(Routine routine);
};

// Runs the check the assignment's target kind names and gives its result,
// time-stamped with the moment the run began. A routine's error becomes a
// "down" result carrying the error's text; "group" and unknown kinds, and
// settings beyond the agent's limits (check/limits.h), are answered "down"
// without any network activity. `stop` makes a routine give up early; the
// scheduler drops what such a run reports.
class Checker {
public:
    using Done = std::function<void(protocol::CheckResultPayload)>;

    // `engine` must outlive every run started here.
    explicit Checker(engine::Engine& engine, Dispatch dispatch = {});

    // Starts one run. `done` is called exactly once: on this thread when the
    // run is refused before any network activity (group and unknown kinds,
    // settings over the limits), else on the thread that saw the run end (an
    // engine thread, or the HTTP client's).
    void start(const protocol::AgentAssignmentConfig& a, base::StopToken stop, Done done) const;

    // True when a run of `a` only starts work that waits elsewhere and
    // returns at once (every kind that is checked).
    static bool startsOnEngine(const protocol::AgentAssignmentConfig& a);

    // Starts one run and waits for its result.
    protocol::CheckResultPayload run(const protocol::AgentAssignmentConfig& a, base::StopToken stop = {}) const;

private:
    engine::Engine& engine_;
    Dispatch dispatch_;
};

// A "down" result: identifiers and time stamp, the error, nothing else.
protocol::CheckResultPayload downResult(const protocol::AgentAssignmentConfig& a, const std::string& ts,
                                        std::string error);

// Whole milliseconds since `started`, the remainder dropped.
inline std::int64_t elapsedMs(std::chrono::steady_clock::time_point started) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
}

} // namespace kestrune::check
