#include "sysinfo/collectors.h"

namespace kestrune::sysinfo {

// Display and sound devices are read from the Windows registry; Linux
// reports none.
std::vector<protocol::SystemReportGPU> getGraphics() { return {}; }

std::vector<std::string> getSoundCards() { return {}; }

} // namespace kestrune::sysinfo
