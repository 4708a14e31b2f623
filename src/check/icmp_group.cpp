#include <algorithm>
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

} // namespace

RoutineResult checkICMPGroup(const protocol::AgentAssignmentConfig& a, const std::string& ts, base::StopToken stop,
                             const PingOptions& options) {
    const auto* hostsRaw = listSetting(a.Config, "hosts");
    if (hostsRaw == nullptr || hostsRaw->empty()) {
        return base::Error{"missing hosts"};
    }
    const auto hosts = usableHosts(*hostsRaw);
    if (hosts.empty()) {
        return base::Error{"no valid hosts"};
    }

    // One host after the other: a group run never has two probes in flight.
    std::vector<hostResult> outcomes;
    outcomes.reserve(hosts.size());
    for (const auto& host : hosts) {
        auto ping = PingHost(host, options.timeout, 0, options, stop);
        if (ping) {
            outcomes.push_back({host, true, ping->LatencyMs, {}});
        } else {
            outcomes.push_back({host, false, 0, ping.error()});
        }
    }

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

    auto result = resultFor(a, ts);
    if (okCount == hosts.size()) {
        result.Status = protocol::kStatusOK;
    } else if (okCount == 0) {
        result.Status = protocol::kStatusDown;
        result.Error = "all hosts down";
    } else {
        result.Status = protocol::kStatusDegraded;
        result.Error = std::to_string(hosts.size() - okCount) + " of " + std::to_string(hosts.size()) + " hosts down";
    }
    result.LatencyMs = maxLat;
    result.Detail = protocol::Json::object({{"results", std::move(entries)}});
    return result;
}

RoutineResult checkICMPGroup(const protocol::AgentAssignmentConfig& a, const std::string& ts, base::StopToken stop) {
    return checkICMPGroup(a, ts, stop, PingOptions{});
}

} // namespace kestrune::check
