/*
 * Pings one host and reports the outcome through a callback. Only a missing host is handed back as
 * an error; a ping that fails becomes a complete down result. startICMP is the form the dispatch
 * table uses, with default ping options.
 */
#include "check/ping.h"
#include "check/routines.h"
#include "check/settings.h"

namespace kestrune::check {

void startICMPWith(const protocol::AgentAssignmentConfig& a, const std::string& ts, base::StopToken stop,
                   engine::Engine& engine, const PingOptions& options, RoutineDone done) {
    const auto host = textSetting(a.Config, "host");
    // There is no host to put into a detail here, so the caller gets a plain error and builds the
    // down result itself.
    if (!host || host->empty()) {
        done(base::Error{"missing host"});
        return;
    }
    auto result = resultFor(a, ts);
    result.Detail = protocol::Json::object();
    // Host and engine name go in before the ping starts, so that both outcomes carry them. Latency
    // and echo counts are added only on success.
    result.Detail["host"] = *host;
    result.Detail["engine"] = kEchoEngineName;

    startPing(engine, *host, options.timeout, 0, options, std::move(stop),
              [result = std::move(result), done = std::move(done)](base::Result<PingResult> ping) mutable {
                  if (!ping) {
                      // An unreachable host is a result, not a routine failure:
                      // the detail still tells the backend which host and
                      // engine were tried.
                      result.Status = protocol::kStatusDown;
                      result.Error = ping.error();
                      done(std::move(result));
                      return;
                  }
                  result.Status = protocol::kStatusOK;
                  result.LatencyMs = ping->LatencyMs;
                  result.Detail["echoRequestSent"] = ping->Sent;
                  result.Detail["echoReplyReceived"] = ping->Received;
                  done(std::move(result));
              });
}

void startICMP(const protocol::AgentAssignmentConfig& a, const std::string& ts, base::StopToken stop,
               engine::Engine& engine, RoutineDone done) {
    startICMPWith(a, ts, std::move(stop), engine, PingOptions{}, std::move(done));
}

} // namespace kestrune::check
