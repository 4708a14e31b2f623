#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <windows.h>

#include "protocol/types.h"

namespace kestrune::sysinfo {

inline constexpr std::string_view kVideoKeyPath = "SYSTEM\\CurrentControlSet\\Control\\Video";
inline constexpr std::string_view kRootEnumKeyPath = "SYSTEM\\CurrentControlSet\\Enum\\Root";

// Display adapter entries below `videoPath` (one subkey per entry, read from
// its "0000" subkey), in enumeration order.
std::vector<protocol::SystemReportGPU> getGraphicsFrom(HKEY root, std::string_view videoPath);

// Friendly names of the media and audio-endpoint devices below
// `rootEnumPath` and one level further down, in enumeration order.
std::vector<std::string> getSoundCardsFrom(HKEY root, std::string_view rootEnumPath);

// MiB of a "HardwareInformation.MemorySize" value: its first bytes (at most
// 8) little-endian; 0 when it holds fewer than 4.
std::int64_t videoMemoryMib(const std::vector<std::uint8_t>& bytes);

} // namespace kestrune::sysinfo
