#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <windows.h>

#include "protocol/types.h"

namespace kestrune::sysinfo {

struct UninstallSource {
    HKEY root;
    std::string path;
};

// The three uninstall keys, in the order they are read: the machine's, the
// 32-bit programs' (WOW6432Node) and the current account's.
std::vector<UninstallSource> registryPaths();

// Every subkey of one source as an entry, in enumeration order, unfiltered;
// a subkey that cannot be opened is passed over. Empty when the source
// cannot be opened.
std::vector<protocol::SystemReportApp> readUninstallKey(HKEY root, std::string_view path);

// Value `name` of the open `key` as text (up to 511 characters); empty on
// any failure.
std::string readRegStringValue(HKEY key, std::string_view name);

// The merged list of `sources`; absent when no entry has a display name.
std::optional<std::vector<protocol::SystemReportApp>>
collectApplicationsFrom(const std::vector<UninstallSource>& sources);

} // namespace kestrune::sysinfo
