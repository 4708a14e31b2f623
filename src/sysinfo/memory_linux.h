#pragma once

#include <vector>

#include "base/result.h"
#include "protocol/types.h"
#include "sysinfo/files_linux.h"

namespace kestrune::sysinfo {

// The populated memory devices of the firmware's SMBIOS table, which the
// kernel hands out as sys/firmware/dmi/tables/DMI (to root only); an error
// when the table cannot be read.
base::Result<std::vector<protocol::SystemReportRAMModule>> memoryModulesUnder(const FsPath& root);

// The system's maker and product name from sys/class/dmi/id (the values the
// Windows report takes from the same firmware structure), the board's where
// the system's are blank; an error when the folder is missing (machines
// without SMBIOS firmware).
base::Result<protocol::SystemReportMotherboard> motherboardUnder(const FsPath& root);

} // namespace kestrune::sysinfo
