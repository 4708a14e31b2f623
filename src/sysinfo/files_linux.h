#pragma once

// File access for the Linux inventory readers. Every reader takes the root
// of the tree it reads ("/" in the agent, a fixture tree in the tests), so
// paths are always built with `underRoot` and symbolic links that point to
// absolute places are resolved against that root, never against the host's.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kestrune::sysinfo {

using FsPath = std::filesystem::path;

// `absolute` ("/proc/cpuinfo") inside `root`.
FsPath underRoot(const FsPath& root, std::string_view absolute);

// The whole file; the error names the path and the system's reason.
base::Result<std::string> readWholeFile(const FsPath& path);

// A one-value file (sysfs attributes end in a newline) without the white
// space around it; empty when the file cannot be read.
std::string readAttribute(const FsPath& path);

// The attribute as a decimal or 0x-prefixed hexadecimal unsigned number.
std::optional<std::uint64_t> readNumberAttribute(const FsPath& path);
// The same, of an attribute file's content.
std::optional<std::uint64_t> numberAttributeOf(std::string_view content);

// The names in `dir`, sorted; empty when it cannot be listed.
std::vector<std::string> directoryNames(const FsPath& dir);

// What a symbolic link inside `root` points to, as a path inside `root`:
// absolute targets are taken below `root`, relative ones against the link's
// folder. nullopt when `link` is not a symbolic link.
std::optional<FsPath> linkTargetUnderRoot(const FsPath& root, const FsPath& link);

// Seconds since 1970 of the last change of `path` itself (a symbolic link's
// own time, not its target's); nullopt when it does not exist.
std::optional<std::int64_t> entryModificationTime(const FsPath& path);

bool isSymlink(const FsPath& path);
// Exists as anything, a dangling symbolic link included.
bool entryExists(const FsPath& path);

} // namespace kestrune::sysinfo
