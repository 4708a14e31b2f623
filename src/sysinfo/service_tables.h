#pragma once

// The parts of the service listing that only read memory: the texts of the
// state and start-type codes and the walk over the entries the service
// manager packs into one buffer. Kept apart from the Windows calls so both
// targets test them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kestrune::sysinfo {

// Bytes per ENUM_SERVICE_STATUS_PROCESSW entry on x86-64: name pointer at
// offset 0, display-name pointer at 8, current state (32-bit) at 20.
inline constexpr std::size_t kServiceEntrySize = 56;

// "stopped" ... "paused" for 1 to 7; "unknown" otherwise.
std::string serviceStateToString(std::uint32_t state);
// "boot", "system", "automatic", "manual", "disabled" for 0 to 4; "unknown"
// otherwise.
std::string serviceStartTypeToString(std::uint32_t startType);

// Zero-terminated UTF-16 text as UTF-8; empty for a null pointer.
std::string safeUTF16PtrToString(const char16_t* p);

struct ServiceEntry {
    std::string name;
    std::string displayName;
    std::uint32_t currentState = 0;
};

// Calls `visit` for each of the first `count` entries of `buffer` that lie
// wholly inside its `size` bytes, in order; stops at the first that does not.
void walkServiceEntries(const std::uint8_t* buffer, std::size_t size, std::uint32_t count,
                        const std::function<void(const ServiceEntry&)>& visit);

} // namespace kestrune::sysinfo
