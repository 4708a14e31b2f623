/*
 * Takes one assignment to one reported result. prepare() settles the kind, applies the limits and
 * reads the settings, and keeps a refusal as text instead of failing. begin() stamps the time,
 * answers a refusal at once, and otherwise hands the run to dial() for the engine's own TCP dial,
 * to the SNMP or HTTP client, or to a routine from the dispatch table. Both the dial path and the
 * routine path guard against a second report, because a callback and an exception handler can each
 * try to end the same run. The blocking run() is start() wrapped in a wait.
 */
#include "check/checker.h"

#include <atomic>

#include "base/await.h"
#include "check/limits.h"
#include "check/settings.h"
#include "protocol/timestamp.h"

namespace kestrune::check {
namespace {

// The prefix marks an exception caught in this file; an error that a routine reports itself goes
// out with its text unchanged.
std::string failureText(const std::exception& error) { return std::string("check failed: ") + error.what(); }

} // namespace

protocol::CheckResultPayload downResult(const protocol::AgentAssignmentConfig& a, const std::string& ts,
                                        std::string error) {
    auto result = resultFor(a, ts);
    result.Status = protocol::kStatusDown;
    result.Error = std::move(error);
    return result;
}

RoutineResult awaitRoutine(const std::function<void(RoutineDone)>& start) {
    return base::awaitReport<RoutineResult>(start);
}

// The adapter calls `done` before it returns, so a run through it ends on the caller's thread and
// start() takes as long as the routine does. An exception from the routine passes through to
// begin(), which reports it.
Dispatch::EngineRoutine Dispatch::blocking(Routine routine) {
    return [routine = std::move(routine)](const protocol::AgentAssignmentConfig& a, const std::string& ts,
                                          base::StopToken stop, engine::Engine&,
                                          RoutineDone done) { done(routine(a, ts, std::move(stop))); };
}

Checker::Checker(engine::Engine& engine, Dispatch dispatch) : engine_(engine), dispatch_(std::move(dispatch)) {}

PreparedCheck Checker::prepare(const protocol::AgentAssignmentConfig& a) const { return prepare(a, true); }

// The order of the tests decides which refusal wins: kind, then limits, then missing settings. A
// tcp assignment with an over-long host and no port is refused for the length of its host. With
// `keepSettings` false the JSON is not copied, so begin() must then be given the original
// assignment for a routine to read.
PreparedCheck Checker::prepare(const protocol::AgentAssignmentConfig& a, bool keepSettings) const {
    using Kind = PreparedCheck::Kind;
    PreparedCheck check;
    // Copied field by field, so that the settings JSON is not duplicated unless a routine will
    // read it.
    check.assignment_.AssignmentID = a.AssignmentID;
    check.assignment_.TargetID = a.TargetID;
    check.assignment_.IntervalSec = a.IntervalSec;
    check.assignment_.TargetType = a.TargetType;
    const std::string& kind = a.TargetType;
    if (kind == "http") {
        check.kind_ = Kind::HTTP;
    } else if (kind == "tcp") {
        check.kind_ = Kind::TCP;
    } else if (kind == "icmp") {
        check.kind_ = Kind::ICMP;
    } else if (kind == "icmp_group") {
        check.kind_ = Kind::ICMPGroup;
    } else if (kind == "snmp") {
        check.kind_ = Kind::SNMP;
    } else {
        check.refusal_ = kind == "group" ? std::string("group targets are not checked") : "unknown type: " + kind;
        return check;
    }
    // From here on a refused check keeps its kind, so startsOnEngine() stays true for it; begin()
    // therefore tests the refusal before the kind.
    if (auto exceeded = limitExceeded(a)) {
        check.refusal_ = std::move(*exceeded);
        return check;
    }
    // Host and port are read here only for the engine's own dial. With a routine in
    // `dispatch_.tcp` this branch is passed over, and even a missing host is left for that routine
    // to find. Port 0 and an empty host count as missing.
    if (check.kind_ == Kind::TCP && !dispatch_.tcp) {
        const auto host = textSetting(a.Config, "host");
        const auto port = numberSetting(a.Config, "port");
        if (!host || host->empty() || !port || *port == 0) {
            check.refusal_ = "missing host/port";
        } else {
            check.settings_ = engine::prepareDial(tcpDialAddress(*host, *port));
        }
        return check;
    }
    if (check.kind_ == Kind::HTTP && !dispatch_.http) {
        if (auto settings = readHttpSettings(a.Config)) {
            check.settings_ = std::move(*settings);
        } else {
            check.refusal_ = settings.error();
        }
        return check;
    }
    // The fallback community is taken from this Checker's dispatch table at this point, one reason
    // why a prepared check belongs to the Checker that made it.
    if (check.kind_ == Kind::SNMP && !dispatch_.snmp) {
        if (auto settings = readSnmpSettings(a.Config, dispatch_.snmpCommunity)) {
            check.settings_ = std::move(*settings);
        } else {
            check.refusal_ = settings.error();
        }
        return check;
    }
    // Reached only by the ICMP kinds and by kinds whose routine was replaced.
    if (keepSettings) {
        check.assignment_.Config = a.Config;
    }
    return check;
}

// A run of an assignment run once reads its settings where they are rather
// than from a copy.
void Checker::start(const protocol::AgentAssignmentConfig& a, base::StopToken stop, Done done) const {
    // The prepared check is a temporary that ends with this call, so nothing a run needs later may
    // refer into it.
    begin(prepare(a, false), a, std::move(stop), std::move(done));
}

void Checker::start(const PreparedCheck& check, base::StopToken stop, Done done) const {
    begin(check, check.assignment_, std::move(stop), std::move(done));
}

void Checker::begin(const PreparedCheck& check, const protocol::AgentAssignmentConfig& a, base::StopToken stop,
                    Done done) const {
    using Kind = PreparedCheck::Kind;
    // Taken before the refusal test, so that a refused run carries a time stamp too.
    std::string ts = protocol::formatTimestamp(dispatch_.now());
    if (check.refusal_) {
        done(downResult(a, ts, *check.refusal_));
        return;
    }
    // For the HTTP and SNMP clients this ends up pointing at an empty function. It is not called
    // then, because the typed settings are tested first below.
    const Dispatch::EngineRoutine* routine = nullptr;
    switch (check.kind_) {
    case Kind::HTTP:
        routine = &dispatch_.http;
        break;
    case Kind::TCP:
        // Without a routine, prepare() has either refused the check or stored a PreparedDial, so
        // std::get finds its alternative as long as this Checker prepared the check.
        if (!dispatch_.tcp) {
            dial(std::get<engine::PreparedDial>(check.settings_), resultFor(a, std::move(ts)), std::move(stop),
                 std::move(done));
            return;
        }
        routine = &dispatch_.tcp;
        break;
    case Kind::ICMP:
        routine = &dispatch_.icmp;
        break;
    case Kind::ICMPGroup:
        routine = &dispatch_.icmpGroup;
        break;
    case Kind::SNMP:
        routine = &dispatch_.snmp;
        break;
    case Kind::NotChecked:
        done(downResult(a, ts, "unknown type: " + a.TargetType));
        return;
    }
    // The identifiers travel with the callback; the assignment may be gone
    // by the time the engine reports.
    struct Pending {
        Done done;
        std::atomic<bool> called{false};
    };
    // Handing `report` on copies it, and the handler below uses its own copy. They must share one
    // flag and one `done`, which a flag inside the lambda would not give.
    auto pending = std::make_shared<Pending>();
    pending->done = std::move(done);
    auto report = [skeleton = resultFor(a, ts), pending](RoutineResult outcome) {
        // Atomic because the reports may come from different threads; the first exchange sees
        // false and wins, and later ones return.
        if (pending->called.exchange(true)) {
            return;
        }
        // A value is passed on as it is and may itself say down, as an unreachable ICMP host does.
        // Only an error is turned into a down result here.
        if (outcome) {
            pending->done(std::move(outcome.value()));
            return;
        }
        auto down = skeleton;
        down.Status = protocol::kStatusDown;
        down.Error = outcome.error();
        pending->done(std::move(down));
    };
    // A routine's own failure never escapes as anything but a down result.
    try {
        if (const auto* snmp = std::get_if<SnmpSettings>(&check.settings_)) {
            startSNMPWith(*snmp, resultFor(a, ts), std::move(stop), engine_, report);
        } else if (const auto* http = std::get_if<HttpSettings>(&check.settings_)) {
            startHTTPRun(*http, resultFor(a, ts), std::move(stop), dispatch_.httpOptions, report);
        } else {
            (*routine)(a, ts, std::move(stop), engine_, report);
        }
    } catch (const std::exception& error) {
        // When the routine had already reported before it threw, the flag drops this report.
        report(base::Error{failureText(error)});
    }
}

namespace {

// What a TCP check's run needs until its dial reports.
struct DialRun {
    protocol::CheckResultPayload result;
    std::chrono::steady_clock::time_point started;
    Checker::Done done;

    // `done` is emptied before the call, so a second end() finds nothing to call and the result is
    // moved out only once.
    void end() {
        auto call = std::move(done);
        done = nullptr;
        if (call) {
            call(std::move(result));
        }
    }
};

} // namespace

// A TCP check on the engine's own dial: one allocation holds what the run
// needs, and the callback holds only that (small enough to sit inside the
// callback's own storage). The error text is moved into the result only
// when the dial failed.
void Checker::dial(const engine::PreparedDial& target, protocol::CheckResultPayload result, base::StopToken stop,
                   Done done) const {
    auto run = std::make_shared<DialRun>();
    run->result = std::move(result);
    run->done = std::move(done);
    // Set last before the dial, so that the allocation and the moves above do not count as
    // latency.
    run->started = std::chrono::steady_clock::now();
    try {
        engine::dialTCP(engine_, target, dispatch_.tcpDialLimit, std::move(stop), [run](base::Status dialed) {
            // Read first, before the result is filled in, and stored only for a connection that
            // succeeded. 12.9 ms is reported as 12.
            const auto latency = elapsedMs(run->started);
            if (dialed) {
                run->result.Status = protocol::kStatusOK;
                run->result.LatencyMs = latency;
            } else {
                run->result.Status = protocol::kStatusDown;
                run->result.Error = std::move(dialed).failure().message;
            }
            run->end();
        });
    } catch (const std::exception& error) {
        // Out of memory on the way in: the run still ends in a result, once.
        run->result.Status = protocol::kStatusDown;
        run->result.Error = failureText(error);
        run->end();
    }
}

// Names the same five kinds as prepare(); a new kind has to go into both, or the two forms of
// startsOnEngine disagree.
bool Checker::startsOnEngine(const protocol::AgentAssignmentConfig& a) {
    return a.TargetType == "tcp" || a.TargetType == "snmp" || a.TargetType == "http" || a.TargetType == "icmp" ||
           a.TargetType == "icmp_group";
}

protocol::CheckResultPayload Checker::run(const protocol::AgentAssignmentConfig& a, base::StopToken stop) const {
    return run(prepare(a), std::move(stop));
}

protocol::CheckResultPayload Checker::run(const PreparedCheck& check, base::StopToken stop) const {
    // The captured references stay good because this frame waits until the run has reported.
    return base::awaitReport<protocol::CheckResultPayload>([&](Done done) { start(check, stop, std::move(done)); });
}

} // namespace kestrune::check
