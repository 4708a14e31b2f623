#pragma once

// What the running agent sees, kept for `status`: the session, the outbox,
// the scheduler and the scanner's messages each mark their part here as it
// happens, and the status channel reads a copy whenever an administrator
// asks. Marks are a lock and a few stores: nothing here waits.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace kestrune::session {

struct StatusSnapshot {
    using TimePoint = std::chrono::system_clock::time_point;
    bool connected = false;
    std::string url;                // without token or user info
    std::optional<TimePoint> since; // connected, or last lost, at
    std::string lastError;          // empty while none happened
    std::optional<TimePoint> lastErrorAt;
    std::uint64_t assignments = 0;
    std::uint64_t resultsSent = 0;    // handed to the outbox
    std::uint64_t resultsDropped = 0; // refused by a full outbox
    std::optional<TimePoint> lastSweep;
    std::optional<TimePoint> lastInventory;
    TimePoint startedAt{};
};

class AgentStatus {
public:
    AgentStatus();

    // The session: dialing, up (the hello, with its inventory, went out) or
    // lost with the reason.
    void dialing(const std::string& displayURL);
    void connected();
    void connectionFailed(const std::string& error);
    // The scheduler: the assignments of the list now running.
    void assignmentsRunning(std::uint64_t count);
    // The outbox: a message of `type` carrying `results` results was queued
    // or dropped (network_scan and system_info_report stamp their times).
    void queued(const std::string& type, std::uint64_t results);
    void dropped(const std::string& type, std::uint64_t results);

    StatusSnapshot snapshot() const;
    // The snapshot as one JSON object (see statusJson).
    std::string json(const std::string& version) const;

private:
    mutable std::mutex mu_;
    StatusSnapshot state_; // guarded by mu_
};

// The one record of this process.
AgentStatus& agentStatus();

// {"connected":…, "url":…, "since":…, "last_error":…, "last_error_at":…,
//  "assignments":…, "results_sent":…, "results_dropped":…, "last_sweep":…,
//  "last_inventory":…, "started":…, "version":…}; times as RFC 3339 UTC,
// null when never.
std::string statusJson(const StatusSnapshot& snapshot, const std::string& version);

} // namespace kestrune::session
