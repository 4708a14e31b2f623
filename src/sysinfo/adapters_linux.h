#pragma once

#include <vector>

#include "host/host_info.h"
#include "protocol/types.h"
#include "sysinfo/files_linux.h"

namespace kestrune::sysinfo {

// Completes the live interfaces (`adapters`, the first pass over
// `interfaces`) from sys/class/net below `root`, as the Windows report does
// from its adapter list: an interface with a device behind it (a "device"
// link) is physical, gets its link speed in bits per second and, for a PCI
// device, the device's name as description. Physical interfaces the first
// pass left out (down, or without an address) are appended in the order of
// `interfaces`, with their hardware address, speed and description.
void applyNetDevices(std::vector<protocol::SystemReportAdapter>& adapters,
                     const std::vector<host::NetInterface>& interfaces, const FsPath& root);

// The link speed in bits per second of an interface's "speed" file (in
// megabits); 0 when it is unreadable, 0, or beyond any real link.
std::uint64_t linkSpeedOf(std::string_view speedFile);

} // namespace kestrune::sysinfo
