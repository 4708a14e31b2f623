#include "sysinfo/collectors.h"

namespace kestrune::sysinfo {

// Not read yet: Disks stays null.
void collectDisks(protocol::SystemReport&) {}

// Physical disks come from Windows tools; Linux reports none.
std::vector<protocol::SystemReportPhysicalDisk> getPhysicalDisks() { return {}; }

} // namespace kestrune::sysinfo
