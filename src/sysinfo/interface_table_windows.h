#pragma once

#include <vector>

#include "base/result.h"
#include "sysinfo/interface_table.h"

namespace kestrune::sysinfo {

// Every row of the system's interface table (GetIfTable2), in its order.
base::Result<std::vector<InterfaceRow>> readInterfaceTable();

} // namespace kestrune::sysinfo
