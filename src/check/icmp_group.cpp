/*
 * Pings the hosts of a group in turn and folds the outcomes into one result. startICMPGroupWith
 * filters the list and puts all the state of the run into a shared Walk; each ping callback
 * records an outcome and posts the next step to the engine. After the last host, groupResult
 * derives the status, the error text and the per-host entries.
 */
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "check/ping.h"
#include "check/routines.h"
#include "check/settings.h"
#include "engine/engine.h"

namespace kestrune::check {
namespace {

struct hostResult {
    std::string Host;
    bool Ok = false;
    std::int64_t LatencyMs = 0;
    std::string Error;
};

// Elements that are not strings, and empty strings, are dropped without a trace: they get no entry
// and do not count in the "x of y" text.
std::vector<std::string> usableHosts(const protocol::Json& hostsRaw) {
    std::vector<std::string> hosts;
    for (const auto& element : hostsRaw) {
        if (element.is_string() && !element.get_ref<const std::string&>().empty()) {
            hosts.push_back(element.get<std::string>());
        }
    }
    return hosts;
}

// An entry has either a latency or an error, never both, so a failed host does not show a latency
// of 0.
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
protocol::CheckResultPayload groupResult(protocol::CheckResultPayload result, const std::vector<hostResult>& outcomes) {
    std::size_t okCount = 0;
    std::int64_t maxLat = 0;
    protocol::Json entries = protocol::Json::array();
    for (const auto& outcome : outcomes) {
        if (outcome.Ok) {
            ++okCount;
            // The group's latency is that of its slowest answering host; failed hosts do not enter
            // into it.
            maxLat = std::max(maxLat, outcome.LatencyMs);
        }
        entries.push_back(entryFor(outcome));
    }
    // Hosts answering in 12 and 40 ms beside one that fails give degraded, "1 of 3 hosts down" and
    // a latency of 40. An empty list would count as ok here, which is why the start refuses a
    // group without usable hosts.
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
                        engine::Engine& engine, const PingOptions& options, RoutineDone done) {
    const auto* hostsRaw = listSetting(a.Config, "hosts");
    if (hostsRaw == nullptr || hostsRaw->empty()) {
        done(base::Error{"missing hosts"});
        return;
    }
    // Told apart from a missing list: a list such as [""] has an element but nothing to ping, and
    // gets its own error.
    const auto hosts = usableHosts(*hostsRaw);
    if (hosts.empty()) {
        done(base::Error{"no valid hosts"});
        return;
    }

    // One host after the other: a group run never has two probes in flight.
    // Each next probe starts from the engine's queue, so a probe that ends at
    // once (a name that does not resolve) never deepens the stack.
    struct Walk : std::enable_shared_from_this<Walk> {
        // A pointer only because the Walk is created first and filled in afterwards; it must be
        // set before probeNext() runs.
        engine::Engine* engine = nullptr;
        PingOptions options;
        base::StopToken stop;
        std::vector<std::string> hosts;
        std::vector<hostResult> outcomes;
        protocol::CheckResultPayload result;
        RoutineDone done;

        // The number of outcomes is also the index of the next host, so each callback must add
        // exactly one outcome before it posts the next step. The walk does not test `stop` itself
        // but passes it to each ping, so every host still gets an entry.
        void probeNext() {
            if (outcomes.size() == hosts.size()) {
                // Moved to a local first, so that the callback and what it holds are released when
                // this call ends.
                auto finished = std::move(done);
                finished(groupResult(std::move(result), outcomes));
                return;
            }
            const std::string& host = hosts[outcomes.size()];
            startPing(*engine, host, options.timeout, 0, options, stop,
                      [self = shared_from_this(), host](base::Result<PingResult> ping) {
                          if (ping) {
                              self->outcomes.push_back({host, true, ping->LatencyMs, {}});
                          } else {
                              self->outcomes.push_back({host, false, 0, ping.error()});
                          }
                          // The task holds `self`, which keeps the Walk alive between two pings.
                          // Once the last step has run, nothing in the walk refers to it any more
                          // and it is freed.
                          self->engine->post([self] { self->probeNext(); });
                      });
        }
    };
    // Must be owned by a shared_ptr before probeNext() is called, since shared_from_this() throws
    // otherwise.
    auto walk = std::make_shared<Walk>();
    walk->engine = &engine;
    walk->options = options;
    walk->stop = std::move(stop);
    walk->hosts = hosts;
    walk->outcomes.reserve(hosts.size());
    walk->result = resultFor(a, ts);
    walk->done = std::move(done);
    walk->probeNext();
}

void startICMPGroup(const protocol::AgentAssignmentConfig& a, const std::string& ts, base::StopToken stop,
                    engine::Engine& engine, RoutineDone done) {
    startICMPGroupWith(a, ts, std::move(stop), engine, PingOptions{}, std::move(done));
}

} // namespace kestrune::check
