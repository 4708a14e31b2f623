#pragma once

// Network adapters of the report: a first pass over the live interfaces of
// the host-information facility, then (Windows) the adapter list PowerShell's
// Get-NetAdapter prints, which says which interfaces are physical and adds
// the physical adapters that are down. The pieces that only read text live
// here so both targets test them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_info.h"
#include "protocol/types.h"

namespace kestrune::sysinfo {

// The arguments handed to "powershell" for the adapter list.
std::vector<std::string> netAdapterCommandArgs();

// False when the name or the description contains a keyword of a virtual,
// tunnel or VPN adapter, compared without regard to letter case.
bool isPhysicalAdapter(std::string_view name, std::string_view description);

// Bits per second of a Get-NetAdapter "LinkSpeed" text ("2.5 Gbps",
// "100 Mbps"); 0 for any other unit or text that does not parse.
std::uint64_t parseLinkSpeed(std::string_view linkSpeed);

// Interfaces that are up, not loopback and have at least one address, each
// address in prefix notation with an empty mask.
std::vector<protocol::SystemReportAdapter> adaptersFromInterfaces(const std::vector<host::NetInterface>& interfaces);

// Applies the Get-NetAdapter JSON text to `adapters`: listed interfaces get
// their Physical flag, unlisted physical adapters are appended.
void applyNetAdapterJSON(std::vector<protocol::SystemReportAdapter>& adapters, std::string_view output);

} // namespace kestrune::sysinfo
