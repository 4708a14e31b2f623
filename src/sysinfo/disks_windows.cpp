#include "sysinfo/collectors.h"

namespace kestrune::sysinfo {

// Not read yet: Disks stays null and PhysicalDisks empty.
void collectDisks(protocol::SystemReport&) {}

std::vector<protocol::SystemReportPhysicalDisk> getPhysicalDisks() { return {}; }

} // namespace kestrune::sysinfo
