#include "sysinfo/collectors.h"

namespace kestrune::sysinfo {

// Not read yet: Adapters stays null.
void collectAdapters(protocol::SystemReport&) {}

} // namespace kestrune::sysinfo
