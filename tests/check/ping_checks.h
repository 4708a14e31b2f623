#pragma once

// The ICMP check routines as the tests call them: started on an engine the
// tests share and awaited, with the probe options a test passes.

#include <string>

#include "check/ping.h"
#include "check/routines.h"
#include "engine/engine.h"

namespace kestrune::check::testing {

inline engine::Engine& checkEngine() {
    static engine::Engine engine({.threads = 2, .lookupThreads = 2});
    return engine;
}

inline RoutineResult checkICMP(const protocol::AgentAssignmentConfig& a, const std::string& ts,
                               base::StopToken stop = {}, const PingOptions& options = {}) {
    return awaitRoutine([&](RoutineDone done) { startICMPWith(a, ts, stop, checkEngine(), options, std::move(done)); });
}

// A group probes its hosts one after the other, each later one from an
// engine thread; an engine of the call's own starts its threads in the
// caller's network namespace, where the test's hosts are.
inline RoutineResult checkICMPGroup(const protocol::AgentAssignmentConfig& a, const std::string& ts,
                                    base::StopToken stop = {}, const PingOptions& options = {}) {
    engine::Engine engine({.threads = 1, .lookupThreads = 1});
    return awaitRoutine([&](RoutineDone done) { startICMPGroupWith(a, ts, stop, engine, options, std::move(done)); });
}

} // namespace kestrune::check::testing
