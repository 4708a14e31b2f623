#pragma once

// Adapter enrichment from the system's interface table (GetIfTable2) rather
// than from Get-NetAdapter: each row the cmdlet would list becomes the entry
// it would print (name, description, MAC text, link-speed text), and the
// entries are applied to the first pass by the same rules as the cmdlet's
// JSON. The table is read in interface_table_windows.cpp; everything here is
// platform neutral so both targets test it.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "protocol/types.h"

namespace kestrune::sysinfo {

// IANA interface types the enrichment tells apart.
inline constexpr std::uint32_t kIfTypeSoftwareLoopback = 24;
inline constexpr std::uint32_t kIfTypeTunnel = 131;
// NDIS_LINK_SPEED_UNKNOWN: the adapter does not know its speed.
inline constexpr std::uint64_t kLinkSpeedUnknown = ~std::uint64_t{0};

// One row of the interface table, the members the enrichment reads.
struct InterfaceRow {
    std::string alias;                          // the connection name, Get-NetAdapter's Name
    std::string description;                    // the adapter's name, InterfaceDescription
    std::vector<std::uint8_t> address;          // the current hardware address
    std::vector<std::uint8_t> permanentAddress; // the one the adapter came with
    std::uint64_t transmitLinkSpeed = 0;        // bits per second
    std::uint32_t type = 0;                     // IANA ifType
    bool hardwareInterface = false;
    bool filterInterface = false;
};

// One adapter as Get-NetAdapter prints it: the members the enrichment reads.
struct NetAdapterEntry {
    std::string name;
    std::string description;
    std::string macAddress; // "00-15-5D-00-00-B1"
    std::string linkSpeed;  // "2.5 Gbps"
};

// Get-NetAdapter's MacAddress text: the permanent address (the current one
// when the adapter has no permanent address), upper-case byte pairs joined
// by "-"; empty for an adapter without one.
std::string netAdapterMacText(const InterfaceRow& row);

// Get-NetAdapter's LinkSpeed text for a speed in bits per second: the speed
// in the largest of bps, Kbps, Mbps and Gbps that it reaches, as a decimal
// without trailing zeros ("0 bps", "56 Kbps", "144.4 Mbps", "2.5 Gbps").
// An unknown speed reads "0 bps".
std::string netAdapterLinkSpeedText(std::uint64_t bitsPerSecond);

// Whether Get-NetAdapter lists the adapter of `row`. The table also holds
// what the cmdlet leaves out: the filter drivers bound to each adapter, the
// loopback and the system's tunnel pseudo-interfaces, and hidden software
// adapters (WAN miniports, the kernel debugger's). A hidden software adapter
// looks like a visible one in the table, so a software adapter counts only
// when it is one of the live interfaces of the first pass (`liveNames`, in
// lower case); every hardware adapter is visible.
bool listedByGetNetAdapter(const InterfaceRow& row, const std::set<std::string>& liveNames);

// The rules of applyNetAdapterJSON on entries already read: a listed first-
// pass adapter gets its Physical flag from the keyword test, a physical
// adapter the first pass lacks is appended.
void applyNetAdapterEntries(std::vector<protocol::SystemReportAdapter>& adapters,
                            const std::vector<NetAdapterEntry>& entries);

// The first pass enriched from the table's rows.
std::vector<protocol::SystemReportAdapter> enrichAdaptersFromTable(std::vector<protocol::SystemReportAdapter> adapters,
                                                                   const std::vector<InterfaceRow>& rows);

using InterfaceTableReader = std::function<base::Result<std::vector<InterfaceRow>>()>;
using AdapterEnricher =
    std::function<std::vector<protocol::SystemReportAdapter>(std::vector<protocol::SystemReportAdapter>)>;

// Enrichment from the table `readTable` gives; when it cannot be read, from
// `toolRoute` (Get-NetAdapter), with a debug line in the log saying why.
std::vector<protocol::SystemReportAdapter> enrichAdaptersPreferring(std::vector<protocol::SystemReportAdapter> adapters,
                                                                    const InterfaceTableReader& readTable,
                                                                    const AdapterEnricher& toolRoute);

} // namespace kestrune::sysinfo
