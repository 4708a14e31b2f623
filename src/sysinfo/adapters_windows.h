#pragma once

#include <vector>

#include "platform/process.h"
#include "protocol/types.h"

namespace kestrune::sysinfo {

// Marks which of `adapters` Get-NetAdapter calls physical and appends the
// physical adapters it lists beyond them.
std::vector<protocol::SystemReportAdapter> enrichAdaptersWindows(std::vector<protocol::SystemReportAdapter> adapters,
                                                                 const platform::ProcessOptions& options = {});

} // namespace kestrune::sysinfo
