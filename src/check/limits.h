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

// A host, URL or community, an assignment's or target's identifier, any
// setting's name or text value.
inline constexpr std::size_t kMaxSettingBytes = 4096;
inline constexpr std::size_t kMaxGroupHosts = 1024;
inline constexpr std::int64_t kMaxSnmpTimeoutMs = 60000;
// Assignments one config may carry. Each scheduled one holds a task, a timer
// and its settings for as long as the config lasts; past this many the
// backend is asking for more than one agent is meant to watch.
inline constexpr std::size_t kMaxAssignments = 100000;

// Why `a` asks more than the agent does, naming the limit; empty when it
// stays within every one.
std::optional<std::string> limitExceeded(const protocol::AgentAssignmentConfig& a);

// Why `a` cannot be scheduled at all, naming the limit: an identifier, a
// setting's name or a text anywhere in its settings longer than
// kMaxSettingBytes. Each of its results would carry the identifier, and
// its settings stay in memory for as long as the config lasts. Empty when
// it stays within them.
std::optional<std::string> oversizedField(const protocol::AgentAssignmentConfig& a);

// Removes from `assignments` those with an oversized field, then those past
// the first `limit`, and gives, for each of them in order, the one "down"
// result (stamped `ts`) that stands in for it: they are not scheduled, and
// the backend learns once why they report nothing more. Empty when every
// assignment is within the limits.
std::vector<protocol::CheckResultPayload>
takeAssignmentsOverLimit(std::vector<protocol::AgentAssignmentConfig>& assignments, const std::string& ts,
                         std::size_t limit = kMaxAssignments);

} // namespace kestrune::check
