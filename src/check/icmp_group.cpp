#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "check/ping.h"
#include "check/routines.h"
#include "check/settings.h"

namespace kestrune::check {
namespace {

struct hostResult {
    std::string Host;
    bool Ok = false;
    std::int64_t LatencyMs = 0;
    std::string Error;
};

std::vector<std::string> usableHosts(const protocol::Json& hostsRaw) {
    std::vector<std::string> hosts;
    for (const auto& element : hostsRaw) {
        if (element.is_string() && !element.get_ref<const std::string&>().empty()) {
            hosts.push_back(element.get<std::string>());
        }
    }
    return hosts;
}

protocol::Json entryFor(const hostResult& outcome) {
    protocol::Json entry = protocol::Json::object();
    entry["host"] = outcome.Host;
    entry["ok"] = outcome.Ok;
    if (outcome.Ok) {
        entry["latencyMs"] = outcome.LatencyMs;
    } else {
        entry["error"] = outcome.Error;
    }
    return entry;
}

// The group's outcome from every host's, in the listed order.
protocol::CheckResultPayload groupResult(protocol::CheckResultPayload result,
                                         const std::vector<hostResult>& outcomes) {
    std::size_t okCount = 0;
    std::int64_t maxLat = 0;
    protocol::Json entries = protocol::Json::array();
    for (const auto& outcome : outcomes) {
        if (outcome.Ok) {
            ++okCount;
            maxLat = std::max(maxLat, outcome.LatencyMs);
        }
        entries.push_back(entryFor(outcome));
    }
    if (okCount == outcomes.size()) {
        result.Status = protocol::kStatusOK;
    } else if (okCount == 0) {
        result.Status = protocol::kStatusDown;
        result.Error = "all hosts down";
    } else {
        result.Status = protocol::kStatusDegraded;
        result.Error =
            std::to_string(outcomes.size() - okCount) + " of " + std::to_string(outcomes.size()) + " hosts down";
    }
    result.LatencyMs = maxLat;
    result.Detail = protocol::Json::object({{"results", std::move(entries)}});
    return result;
}

} // namespace

void startICMPGroupWith(const protocol::AgentAssignmentConfig& a, const std::string& ts, base::StopToken stop,
                        platform::net::Engine& engine, const PingOptions& options, RoutineDone done) {
    const auto* hostsRaw = listSetting(a.Config, "hosts");
    if (hostsRaw == nullptr || hostsRaw->empty()) {
        done(base::Error{"missing hosts"});
        return;
    }
    const auto hosts = usableHosts(*hostsRaw);
    if (hosts.empty()) {
        done(base::Error{"no valid hosts"});
        return;
    }

    // Every host is probed at once; the last to end reports for the group.
    struct Gathering {
        std::mutex mutex;
        std::vector<hostResult> outcomes;
        std::size_t left = 0;
        protocol::CheckResultPayload result;
        RoutineDone done;
    };
    auto gathering = std::make_shared<Gathering>();
    gathering->outcomes.resize(hosts.size());
    gathering->left = hosts.size();
    gathering->result = resultFor(a, ts);
    gathering->done = std::move(done);
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        startPing(engine, hosts[i], options.timeout, 0, options, stop,
                  [gathering, i, host = hosts[i]](base::Result<PingResult> ping) {
                      std::unique_lock lock(gathering->mutex);
                      if (ping) {
                          gathering->outcomes[i] = {host, true, ping->LatencyMs, {}};
                      } else {
                          gathering->outcomes[i] = {host, false, 0, ping.error()};
                      }
                      if (--gathering->left > 0) {
                          return;
                      }
                      lock.unlock();
                      auto finished = std::move(gathering->done);
                      finished(groupResult(std::move(gathering->result), gathering->outcomes));
                  });
    }
}

void startICMPGroup(const protocol::AgentAssignmentConfig& a, const std::string& ts, base::StopToken stop,
                    platform::net::Engine& engine, RoutineDone done) {
    startICMPGroupWith(a, ts, std::move(stop), engine, PingOptions{}, std::move(done));
}

} // namespace kestrune::check
