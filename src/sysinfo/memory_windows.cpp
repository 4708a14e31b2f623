#include "sysinfo/collectors.h"

namespace kestrune::sysinfo {

// Not read yet: RAM keeps its empty value.
void collectRAM(protocol::SystemReport&) {}

} // namespace kestrune::sysinfo
