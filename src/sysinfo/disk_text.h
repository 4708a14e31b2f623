#pragma once

// Physical disks as the Windows tools print them: the JSON of PowerShell's
// storage cmdlet and wmic's list format. Platform neutral, so both targets
// test the readers on captured output.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "protocol/types.h"

namespace kestrune::sysinfo {

// Output bytes as UTF-8 text: UTF-16LE (with or without a byte-order mark,
// as wmic writes when its output is redirected) is converted, anything else
// is taken as it is.
std::string toolOutputText(std::string_view bytes);

// Disks with a friendly name from `Get-PhysicalDisk | Select-Object
// FriendlyName,MediaType,BusType,Size | ConvertTo-Json -Compress`; a bare
// object is one disk.
std::vector<protocol::SystemReportPhysicalDisk> physicalDisksFromPowerShell(std::string_view output);

// Disks with a model from `wmic diskdrive get Model,Size,InterfaceType,
// MediaType /format:list`, one per block of lines between blank lines.
std::vector<protocol::SystemReportPhysicalDisk> physicalDisksFromWMIC(std::string_view output);

// Runs a system tool by name with its arguments and gives what it printed.
using ToolRunner =
    std::function<base::Result<std::string>(std::string_view name, const std::vector<std::string>& args)>;

// PowerShell first; wmic when PowerShell fails or names no disk.
std::vector<protocol::SystemReportPhysicalDisk> physicalDisksWith(const ToolRunner& run);
std::vector<protocol::SystemReportPhysicalDisk> getPhysicalDisksWMIC(const ToolRunner& run);

} // namespace kestrune::sysinfo
