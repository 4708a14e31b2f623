#pragma once

// The registry readers every inventory collector shares. Both open `path`
// below `root` read-only in the 64-bit view and read `valueName` into a
// buffer of 1024 bytes: a larger value fails with ERROR_MORE_DATA and is not
// retried. The error is the system's own code.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "os/registry_windows.h"

namespace kestrune::sysinfo {

inline constexpr DWORD kRegistryValueLimit = 1024;

// The value's bytes as UTF-16 text up to the first zero unit, whatever its
// type: a multi-string gives its first string, an expandable string stays
// unexpanded.
os::RegRead<std::string> getRegistryStringValue(HKEY root, std::string_view path, std::string_view valueName);

// The value's bytes as the system wrote them back, whatever its type.
os::RegRead<std::vector<std::uint8_t>> getRegistryBinaryValue(HKEY root, std::string_view path,
                                                              std::string_view valueName);

} // namespace kestrune::sysinfo
