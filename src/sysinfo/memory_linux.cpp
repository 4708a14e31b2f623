#include "sysinfo/collectors.h"
#include "sysinfo/hardware.h"

namespace kestrune::sysinfo {

// Totals from /proc/meminfo; the modules come from the Windows firmware
// table, so Linux lists none.
void collectRAM(protocol::SystemReport& report) { report.RAM = ramFrom(platform::physicalMemory(), {}); }

} // namespace kestrune::sysinfo
