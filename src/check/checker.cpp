#include "check/checker.h"

#include "check/limits.h"
#include "protocol/timestamp.h"

namespace kestrune::check {

protocol::CheckResultPayload downResult(const protocol::AgentAssignmentConfig& a, const std::string& ts,
                                        std::string error) {
    auto result = resultFor(a, ts);
    result.Status = protocol::kStatusDown;
    result.Error = std::move(error);
    return result;
}

protocol::CheckResultPayload runWith(const protocol::AgentAssignmentConfig& a, base::StopToken stop,
                                     const Dispatch& dispatch) {
    const std::string ts = protocol::formatTimestamp(dispatch.now());
    const Dispatch::Routine* routine = nullptr;
    const std::string& kind = a.TargetType;
    if (kind == "http") {
        routine = &dispatch.http;
    } else if (kind == "tcp") {
        routine = &dispatch.tcp;
    } else if (kind == "icmp") {
        routine = &dispatch.icmp;
    } else if (kind == "icmp_group") {
        routine = &dispatch.icmpGroup;
    } else if (kind == "snmp") {
        routine = &dispatch.snmp;
    } else if (kind == "group") {
        return downResult(a, ts, "group targets are not checked");
    } else {
        return downResult(a, ts, "unknown type: " + kind);
    }
    if (auto exceeded = limitExceeded(a)) {
        return downResult(a, ts, std::move(*exceeded));
    }
    // A routine's own failure never escapes as anything but a down result.
    try {
        auto outcome = (*routine)(a, ts, std::move(stop));
        if (!outcome) {
            return downResult(a, ts, outcome.error());
        }
        return std::move(outcome.value());
    } catch (const std::exception& error) {
        return downResult(a, ts, std::string("check failed: ") + error.what());
    }
}

protocol::CheckResultPayload Run(const protocol::AgentAssignmentConfig& a, base::StopToken stop) {
    static const Dispatch dispatch;
    return runWith(a, std::move(stop), dispatch);
}

} // namespace kestrune::check
