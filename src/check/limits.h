#pragma once

// Bounds on what an assignment may ask of the agent. The backend is trusted
// to send sensible settings, but a broken or hostile one must not be able to
// make one check hold a socket for hours or carry megabytes of host names.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/types.h"

namespace kestrune::check {

inline constexpr std::size_t kMaxSettingBytes = 4096; // a host, URL or community
inline constexpr std::size_t kMaxGroupHosts = 1024;
inline constexpr std::int64_t kMaxSnmpTimeoutMs = 60000;

// Why `a` asks more than the agent does, naming the limit; empty when it
// stays within every one.
std::optional<std::string> limitExceeded(const protocol::AgentAssignmentConfig& a);

} // namespace kestrune::check
