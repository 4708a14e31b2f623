#include "sysinfo/collectors.h"

namespace kestrune::sysinfo {

// Not read yet: Graphics and SoundCards stay empty.
std::vector<protocol::SystemReportGPU> getGraphics() { return {}; }

std::vector<std::string> getSoundCards() { return {}; }

} // namespace kestrune::sysinfo
