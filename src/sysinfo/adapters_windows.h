#pragma once

#include <string>
#include <vector>

#include "os/process.h"
#include "protocol/types.h"

namespace kestrune::sysinfo {

// Windows PowerShell writes to a pipe in the console's OEM code page, so an
// adapter named "Connexion au r\x82seau local" would match no interface name
// and come out garbled. Text that is already valid UTF-8 (every ASCII name)
// is kept as it is; anything else is read in the OEM code page.
std::string consoleOutputToUtf8(const std::string& output);

// Marks which of `adapters` Get-NetAdapter calls physical and appends the
// physical adapters it lists beyond them, from the system's interface table;
// through PowerShell itself (`options` bound that run) only when the table
// cannot be read.
std::vector<protocol::SystemReportAdapter> enrichAdaptersWindows(std::vector<protocol::SystemReportAdapter> adapters,
                                                                 const os::ProcessOptions& options = {});

// The same through Get-NetAdapter's JSON; the list unchanged when PowerShell
// is missing, fails or prints nothing.
std::vector<protocol::SystemReportAdapter>
enrichAdaptersWithPowerShell(std::vector<protocol::SystemReportAdapter> adapters,
                             const os::ProcessOptions& options = {});

} // namespace kestrune::sysinfo
