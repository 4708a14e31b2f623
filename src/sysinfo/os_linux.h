#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "sysinfo/files_linux.h"
#include "sysinfo/install_date.h"

namespace kestrune::sysinfo {

// The system's name from etc/os-release, or usr/lib/os-release where the
// first is missing (the file's own rule); an error when neither names one.
base::Result<std::string> osNameUnder(const FsPath& root);

// "dd.mm.yyyy" in local time, the form of the Windows report's installation
// date; empty for a time of 0 or less (file systems that keep no birth time
// report 0).
std::string osInstallDateText(std::int64_t seconds, const LocalTimeConverter& toLocal = hostLocalTime);

} // namespace kestrune::sysinfo
