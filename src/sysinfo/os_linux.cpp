#include "sysinfo/collectors.h"

namespace kestrune::sysinfo {

// Not read yet: OS keeps its empty value.
void collectOS(protocol::SystemReport&) {}

} // namespace kestrune::sysinfo
