#include "sysinfo/collectors.h"

namespace kestrune::sysinfo {

// Not read yet: CPU and Motherboard keep their empty values.
void collectCPU(protocol::SystemReport&) {}

protocol::SystemReportMotherboard getMotherboard() { return {}; }

} // namespace kestrune::sysinfo
