#pragma once

#include <chrono>
#include <string>

namespace kestrune::protocol {

// RFC 3339 in UTC with whole seconds and the suffix Z ("2026-12-15T06:18:47Z").
std::string formatTimestamp(std::chrono::system_clock::time_point when);
inline std::string timestampNow() { return formatTimestamp(std::chrono::system_clock::now()); }

} // namespace kestrune::protocol
