#include "check/ping.h"
#include "check/routines.h"
#include "check/settings.h"

namespace kestrune::check {

RoutineResult checkICMP(const protocol::AgentAssignmentConfig& a, const std::string& ts, base::StopToken stop,
                        const PingOptions& options) {
    const auto host = textSetting(a.Config, "host");
    if (!host || host->empty()) {
        return base::Error{"missing host"};
    }
    auto result = resultFor(a, ts);
    result.Detail = protocol::Json::object();
    result.Detail["host"] = *host;
    result.Detail["engine"] = kEchoEngineName;

    auto ping = PingHost(*host, options.timeout, 0, options, stop);
    if (!ping) {
        // An unreachable host is a result, not a routine failure: the detail
        // still tells the backend which host and engine were tried.
        result.Status = protocol::kStatusDown;
        result.Error = ping.error();
        return result;
    }
    result.Status = protocol::kStatusOK;
    result.LatencyMs = ping->LatencyMs;
    result.Detail["echoRequestSent"] = ping->Sent;
    result.Detail["echoReplyReceived"] = ping->Received;
    return result;
}

RoutineResult checkICMP(const protocol::AgentAssignmentConfig& a, const std::string& ts, base::StopToken stop) {
    return checkICMP(a, ts, stop, PingOptions{});
}

} // namespace kestrune::check
