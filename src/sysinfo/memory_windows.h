#pragma once

// Memory modules from the firmware's SMBIOS table. Windows only.

#include <vector>

#include "protocol/types.h"

namespace kestrune::sysinfo {

// GetSystemFirmwareTable('RSMB') walked for memory devices; empty when the
// table cannot be read.
std::vector<protocol::SystemReportRAMModule> parseSMBIOSMemoryDevices();
std::vector<protocol::SystemReportRAMModule> getRAMModules();

} // namespace kestrune::sysinfo
