#pragma once

// The operating system's installation date as the report writes it. Platform
// neutral; the local-time conversion is a parameter so tests can pin the
// time zone.

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace kestrune::sysinfo {

using LocalTimeConverter = std::function<std::optional<std::tm>(std::time_t)>;

// The calendar time in the host's time zone.
std::optional<std::tm> hostLocalTime(std::time_t seconds);

// "dd.mm.yyyy" in local time for an "InstallDate" value (seconds since 1970
// UTC, 32-bit little-endian in its first four bytes); empty for a value
// shorter than four bytes, for 0, or when the conversion fails.
std::string formatInstallDate(std::span<const std::uint8_t> value, const LocalTimeConverter& toLocal = hostLocalTime);

} // namespace kestrune::sysinfo
