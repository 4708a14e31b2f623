#include "check/checker.h"

#include <atomic>

#include "base/await.h"
#include "check/limits.h"
#include "protocol/timestamp.h"

namespace kestrune::check {
namespace {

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

Dispatch::EngineRoutine Dispatch::blocking(Routine routine) {
    return [routine = std::move(routine)](const protocol::AgentAssignmentConfig& a, const std::string& ts,
                                          base::StopToken stop, engine::Engine&,
                                          RoutineDone done) { done(routine(a, ts, std::move(stop))); };
}

Checker::Checker(engine::Engine& engine, Dispatch dispatch) : engine_(engine), dispatch_(std::move(dispatch)) {}

void Checker::start(const protocol::AgentAssignmentConfig& a, base::StopToken stop, Done done) const {
    const std::string ts = protocol::formatTimestamp(dispatch_.now());
    const Dispatch::EngineRoutine* routine = nullptr;
    const std::string& kind = a.TargetType;
    if (kind == "http") {
        routine = &dispatch_.http;
    } else if (kind == "tcp") {
        routine = &dispatch_.tcp;
    } else if (kind == "icmp") {
        routine = &dispatch_.icmp;
    } else if (kind == "icmp_group") {
        routine = &dispatch_.icmpGroup;
    } else if (kind == "snmp") {
        routine = &dispatch_.snmp;
    } else if (kind == "group") {
        done(downResult(a, ts, "group targets are not checked"));
        return;
    } else {
        done(downResult(a, ts, "unknown type: " + kind));
        return;
    }
    if (auto exceeded = limitExceeded(a)) {
        done(downResult(a, ts, std::move(*exceeded)));
        return;
    }
    // The identifiers travel with the callback; the assignment may be gone
    // by the time the engine reports.
    struct Pending {
        Done done;
        std::atomic<bool> called{false};
    };
    auto pending = std::make_shared<Pending>();
    pending->done = std::move(done);
    auto report = [skeleton = resultFor(a, ts), pending](RoutineResult outcome) {
        if (pending->called.exchange(true)) {
            return;
        }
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
        (*routine)(a, ts, std::move(stop), engine_, report);
    } catch (const std::exception& error) {
        report(base::Error{failureText(error)});
    }
}

bool Checker::startsOnEngine(const protocol::AgentAssignmentConfig& a) {
    return a.TargetType == "tcp" || a.TargetType == "snmp" || a.TargetType == "http" || a.TargetType == "icmp" ||
           a.TargetType == "icmp_group";
}

protocol::CheckResultPayload Checker::run(const protocol::AgentAssignmentConfig& a, base::StopToken stop) const {
    return base::awaitReport<protocol::CheckResultPayload>([&](Done done) { start(a, stop, std::move(done)); });
}

} // namespace kestrune::check
