#include "sysinfo/collectors.h"

namespace kestrune::sysinfo {

// Not read yet: CPU keeps its empty value.
void collectCPU(protocol::SystemReport&) {}

// The board identity is read from the Windows registry; Linux reports none.
protocol::SystemReportMotherboard getMotherboard() { return {}; }

} // namespace kestrune::sysinfo
