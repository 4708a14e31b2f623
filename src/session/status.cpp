/*
 * Keeps a mutex-guarded record of what the process is doing and writes it out as JSON. Events are
 * marked in it as they happen; a reader gets a copy through snapshot, and the JSON is built from
 * that copy after the lock is released, so formatting holds up no marker.
 */
#include "session/status.h"

#include <nlohmann/json.hpp>

#include "protocol/timestamp.h"
#include "protocol/types.h"

namespace kestrune::session {
namespace {

nlohmann::json timeOrNull(const std::optional<StatusSnapshot::TimePoint>& when) {
    return when ? nlohmann::json(protocol::formatTimestamp(*when)) : nlohmann::json(nullptr);
}

} // namespace

AgentStatus::AgentStatus() { state_.startedAt = std::chrono::system_clock::now(); }

void AgentStatus::dialing(const std::string& displayURL) {
    std::lock_guard lock(mu_);
    state_.url = displayURL;
}

void AgentStatus::connected() {
    const auto now = std::chrono::system_clock::now();
    std::lock_guard lock(mu_);
    state_.connected = true;
    state_.since = now;
    // Every hello carries the machine's inventory.
    state_.lastInventory = now;
}

void AgentStatus::connectionFailed(const std::string& error) {
    const auto now = std::chrono::system_clock::now();
    std::lock_guard lock(mu_);
    // Moves since only when a live connection is lost: further failed dials renew the error and
    // its time but keep the moment of the loss. Before the first connection since stays empty.
    if (state_.connected) {
        state_.since = now;
    }
    state_.connected = false;
    state_.lastError = error;
    state_.lastErrorAt = now;
}

void AgentStatus::assignmentsRunning(std::uint64_t count) {
    std::lock_guard lock(mu_);
    state_.assignments = count;
}

void AgentStatus::queued(const std::string& type, std::uint64_t results) {
    const auto now = std::chrono::system_clock::now();
    std::lock_guard lock(mu_);
    state_.resultsSent += results;
    // Stamped once the message is in the outbox, not when it is sent; a dropped one leaves the
    // earlier time standing.
    if (type == protocol::kTypeNetworkScan) {
        state_.lastSweep = now;
    } else if (type == protocol::kTypeSystemInfoReport) {
        state_.lastInventory = now;
    }
}

void AgentStatus::dropped(const std::string&, std::uint64_t results) {
    std::lock_guard lock(mu_);
    state_.resultsDropped += results;
}

StatusSnapshot AgentStatus::snapshot() const {
    std::lock_guard lock(mu_);
    return state_;
}

std::string AgentStatus::json(const std::string& version) const { return statusJson(snapshot(), version); }

AgentStatus& agentStatus() {
    // Built on first use, which C++ makes thread-safe, so startedAt is the time of the first call
    // to this function.
    static AgentStatus status;
    return status;
}

std::string statusJson(const StatusSnapshot& s, const std::string& version) {
    // nlohmann::json sorts object keys, so the text starts with "assignments", whatever the order
    // here.
    nlohmann::json object = {
        {"connected", s.connected},
        {"url", s.url},
        {"since", timeOrNull(s.since)},
        {"last_error", s.lastError},
        {"last_error_at", timeOrNull(s.lastErrorAt)},
        {"assignments", s.assignments},
        {"results_sent", s.resultsSent},
        {"results_dropped", s.resultsDropped},
        {"last_sweep", timeOrNull(s.lastSweep)},
        {"last_inventory", timeOrNull(s.lastInventory)},
        {"started", protocol::formatTimestamp(s.startedAt)},
        {"version", version},
    };
    return object.dump();
}

} // namespace kestrune::session
