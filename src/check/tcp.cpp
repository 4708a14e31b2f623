#include "check/tcp.h"

#include "check/checker.h"
#include "check/settings.h"
#include "engine/engine.h"

namespace kestrune::check {

// Brackets keep the port apart from an IPv6 address: "::1" with port 80 becomes "[::1]:80".
std::string tcpDialAddress(const std::string& host, std::int64_t port) {
    const std::string portText = std::to_string(port);
    if (host.find(':') != std::string::npos) {
        return "[" + host + "]:" + portText;
    }
    return host + ":" + portText;
}

void startTCPWith(const protocol::AgentAssignmentConfig& a, const std::string& ts, base::StopToken stop,
                  engine::Engine& engine, const TCPOptions& options, RoutineDone done) {
    const auto host = textSetting(a.Config, "host");
    const auto port = numberSetting(a.Config, "port");
    if (!host || host->empty() || !port || *port == 0) {
        done(base::Error{"missing host/port"});
        return;
    }
    const auto started = std::chrono::steady_clock::now();
    engine.dialTCP(tcpDialAddress(*host, *port), options.dialLimit, std::move(stop),
                   [result = resultFor(a, ts), started, done = std::move(done)](base::Status dialed) mutable {
                       const auto latency = elapsedMs(started);
                       if (!dialed) {
                           done(dialed.failure());
                           return;
                       }
                       result.Status = protocol::kStatusOK;
                       result.LatencyMs = latency;
                       done(std::move(result));
                   });
}

void startTCP(const protocol::AgentAssignmentConfig& a, const std::string& ts, base::StopToken stop,
              engine::Engine& engine, RoutineDone done) {
    startTCPWith(a, ts, std::move(stop), engine, TCPOptions{}, std::move(done));
}

} // namespace kestrune::check
