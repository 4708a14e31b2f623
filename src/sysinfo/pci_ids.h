#pragma once

// The PCI ID repository's name list (pci.ids): vendor lines "vvvv  Name",
// their device lines indented by one tab, subsystem lines by two, and after
// the devices a class list whose lines start with "C ".

#include <compare>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace kestrune::sysinfo {

struct PciId {
    std::uint16_t vendor = 0;
    std::uint16_t device = 0;
    auto operator<=>(const PciId&) const = default;
};

// A name for each of `wanted`: "Vendor Device" as the list spells them. An
// unlisted device of a listed vendor reads "Vendor Device 1b80" and an
// unlisted vendor "PCI device 10de:1b80", the way lspci shows them. An empty
// or unreadable list therefore still names every device.
std::map<PciId, std::string> pciDeviceNames(std::string_view pciIds, const std::set<PciId>& wanted);

} // namespace kestrune::sysinfo
