#pragma once

// The operating system identification file (/etc/os-release): shell-style
// "KEY=value" assignments, values optionally quoted.

#include <map>
#include <string>
#include <string_view>

namespace kestrune::sysinfo {

// Every assignment, quotes removed and the escapes of a double-quoted value
// (\" \\ \$ \`) decoded. Lines that are comments, lack "=" or have a key that
// is not a shell variable name are passed over; a later assignment wins.
std::map<std::string, std::string> parseOsRelease(std::string_view text);

// The name to show: PRETTY_NAME, else NAME and VERSION, else NAME alone;
// empty when the file names no system.
std::string osDisplayName(const std::map<std::string, std::string>& fields);

} // namespace kestrune::sysinfo
