#pragma once

// Bounds on what an assignment may ask of the agent. The backend is trusted
// to send sensible settings, but a broken or hostile one must not be able to
// make one check hold a socket for hours or carry megabytes of host names.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/types.h"

namespace kestrune::check {

inline constexpr std::size_t kMaxSettingBytes = 4096; // a host, URL or community
inline constexpr std::size_t kMaxGroupHosts = 1024;
inline constexpr std::int64_t kMaxSnmpTimeoutMs = 60000;
// Assignments one config may carry. Each scheduled one holds a task, a timer
// and its settings for as long as the config lasts; past this many the
// backend is asking for more than one agent is meant to watch.
inline constexpr std::size_t kMaxAssignments = 100000;

// Why `a` asks more than the agent does, naming the limit; empty when it
// stays within every one.
std::optional<std::string> limitExceeded(const protocol::AgentAssignmentConfig& a);

// Removes the assignments past the first `limit` from `assignments` and
// gives, for each of them in order, the one "down" result (stamped `ts`)
// that stands in for it: they are not scheduled, and the backend learns
// once why they report nothing more. Empty when the list is within it.
std::vector<protocol::CheckResultPayload> takeAssignmentsOverLimit(
    std::vector<protocol::AgentAssignmentConfig>& assignments, const std::string& ts,
    std::size_t limit = kMaxAssignments);

} // namespace kestrune::check
