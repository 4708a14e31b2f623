#include "check/tcp.h"

#include "check/checker.h"
#include "check/settings.h"
#include "platform/net.h"

namespace kestrune::check {

std::string tcpDialAddress(const std::string& host, std::int64_t port) {
    const std::string portText = std::to_string(port);
    if (host.find(':') != std::string::npos) {
        return "[" + host + "]:" + portText;
    }
    return host + ":" + portText;
}

RoutineResult checkTCPWith(const protocol::AgentAssignmentConfig& a, const std::string& ts, base::StopToken stop,
                           const TCPOptions& options) {
    const auto host = textSetting(a.Config, "host");
    const auto port = numberSetting(a.Config, "port");
    if (!host || host->empty() || !port || *port == 0) {
        return base::Error{"missing host/port"};
    }
    const auto started = std::chrono::steady_clock::now();
    auto connection = platform::dialTCP(tcpDialAddress(*host, *port), options.dialLimit, std::move(stop));
    const auto latency = elapsedMs(started);
    if (!connection) {
        return base::Error{connection.error()};
    }
    connection->close();
    auto result = resultFor(a, ts);
    result.Status = protocol::kStatusOK;
    result.LatencyMs = latency;
    return result;
}

RoutineResult checkTCP(const protocol::AgentAssignmentConfig& a, const std::string& ts, base::StopToken stop) {
    return checkTCPWith(a, ts, std::move(stop), TCPOptions{});
}

} // namespace kestrune::check
