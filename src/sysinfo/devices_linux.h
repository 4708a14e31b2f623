#pragma once

#include <string>
#include <vector>

#include "protocol/types.h"
#include "sysinfo/files_linux.h"

namespace kestrune::sysinfo {

// The display controllers of the PCI bus (class 03), in address order, named
// from the PCI ID list; video memory where the driver tells it (amdgpu's
// mem_info_vram_total), else none.
std::vector<protocol::SystemReportGPU> graphicsUnder(const FsPath& root);

// The sound cards the kernel's sound system has (proc/asound/cards); where it
// has none (no driver loaded, or a container without /proc/asound), the
// audio controllers of the PCI bus by name.
std::vector<std::string> soundCardsUnder(const FsPath& root);

} // namespace kestrune::sysinfo
