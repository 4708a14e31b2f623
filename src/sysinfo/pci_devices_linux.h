#pragma once

// The PCI devices of sys/bus/pci/devices and their names from the PCI ID
// list the system ships, shared by the adapter, graphics and sound readers.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sysinfo/files_linux.h"
#include "sysinfo/pci_ids.h"

namespace kestrune::sysinfo {

struct PciDevice {
    FsPath path; // its folder in sys/bus/pci/devices
    PciId id;
    std::uint32_t classCode = 0; // 0xCCSSPP: class, subclass, programming interface
};

// The vendor and device numbers of a device folder; nullopt when the folder
// has none (it is not a PCI function).
std::optional<PciId> pciIdOf(const FsPath& deviceFolder);

// Every device in address order; those whose numbers cannot be read are
// left out.
std::vector<PciDevice> pciDevicesUnder(const FsPath& root);

// Names for `ids` from the first PCI ID list found (Debian's, then the
// hwdata and plain locations of other distributions).
std::map<PciId, std::string> pciNamesUnder(const FsPath& root, const std::set<PciId>& ids);

} // namespace kestrune::sysinfo
