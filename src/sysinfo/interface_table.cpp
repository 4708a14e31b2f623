#include "sysinfo/interface_table.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "sysinfo/adapters.h"

namespace kestrune::sysinfo {
namespace {

std::string dashesToColons(std::string text) {
    std::replace(text.begin(), text.end(), '-', ':');
    return text;
}

std::string hexPairs(const std::vector<std::uint8_t>& bytes) {
    constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (const std::uint8_t byte : bytes) {
        if (!text.empty()) {
            text += '-';
        }
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

// True for an empty address as well, which is how a row without a permanent address falls back to
// its current one.
bool allZero(const std::vector<std::uint8_t>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

struct SpeedUnit {
    std::uint64_t bits;
    int digits; // decimal places of one unit
    std::string_view name;
};
// Largest first, because the search stops at the first unit the speed reaches. `digits` must match
// the number of zeros in `bits`, or the fraction is padded wrongly.
constexpr std::array<SpeedUnit, 3> kSpeedUnits = {{
    {1000000000, 9, "Gbps"},
    {1000000, 6, "Mbps"},
    {1000, 3, "Kbps"},
}};

} // namespace

std::string netAdapterMacText(const InterfaceRow& row) {
    return hexPairs(allZero(row.permanentAddress) ? row.address : row.permanentAddress);
}

std::string netAdapterLinkSpeedText(std::uint64_t bitsPerSecond) {
    // Tested before the units, since the marker is the largest 64-bit value and would otherwise
    // print as a huge Gbps figure.
    if (bitsPerSecond == kLinkSpeedUnknown) {
        return "0 bps";
    }
    for (const auto& unit : kSpeedUnits) {
        if (bitsPerSecond < unit.bits) {
            continue;
        }
        std::string text = std::to_string(bitsPerSecond / unit.bits);
        if (const std::uint64_t rest = bitsPerSecond % unit.bits; rest != 0) {
            std::string fraction = std::to_string(rest);
            // Leading zeros lost by `to_string` are put back before trailing ones are cut. For
            // 1,050,000,000 the rest is 50000000, padded to 050000000 and trimmed to 05, giving
            // "1.05 Gbps". Nothing is rounded.
            fraction.insert(0, static_cast<std::size_t>(unit.digits) - fraction.size(), '0');
            fraction.erase(fraction.find_last_not_of('0') + 1);
            text += '.' + fraction;
        }
        return text + ' ' + std::string(unit.name);
    }
    return std::to_string(bitsPerSecond) + " bps";
}

bool listedByGetNetAdapter(const InterfaceRow& row, const std::set<std::string>& liveNames) {
    // These kinds are refused first, so neither the hardware flag nor a live name can bring them
    // back.
    if (row.filterInterface || row.type == kIfTypeSoftwareLoopback || row.type == kIfTypeTunnel) {
        return false;
    }
    return row.hardwareInterface || liveNames.count(base::lowerAscii(row.alias)) != 0;
}

void applyNetAdapterEntries(std::vector<protocol::SystemReportAdapter>& adapters,
                            const std::vector<NetAdapterEntry>& entries) {
    // Only the first pass's names: an adapter appended below is not matched
    // again by a later entry of the same name.
    std::set<std::string> firstPassNames;
    for (const auto& adapter : adapters) {
        firstPassNames.insert(base::lowerAscii(adapter.Name));
    }
    for (const auto& entry : entries) {
        if (entry.name.empty()) {
            continue;
        }
        const bool physical = isPhysicalAdapter(entry.name, entry.description);
        const std::string lowerName = base::lowerAscii(entry.name);
        if (firstPassNames.count(lowerName) != 0) {
            // The search cannot fail: the name came from this list, and nothing is removed or
            // renamed. Additions go to the end, so the first match is a first-pass adapter; if
            // several share the name, the first one gets the flag.
            const auto match = std::find_if(adapters.begin(), adapters.end(), [&](const auto& adapter) {
                return base::lowerAscii(adapter.Name) == lowerName;
            });
            match->Physical = physical;
            continue;
        }
        // An unknown adapter that is not physical is dropped; the first pass alone decides which
        // of those are reported.
        if (!physical) {
            continue;
        }
        protocol::SystemReportAdapter added;
        added.Name = entry.name;
        added.InterfaceDescription = entry.description;
        // The report separates MAC bytes with colons: "00-15-5D-00-00-B1" becomes
        // "00:15:5D:00:00:B1".
        added.MAC = dashesToColons(entry.macAddress);
        added.Speed = parseLinkSpeed(entry.linkSpeed);
        added.Physical = true;
        adapters.push_back(std::move(added));
    }
}

std::vector<protocol::SystemReportAdapter> enrichAdaptersFromTable(std::vector<protocol::SystemReportAdapter> adapters,
                                                                   const std::vector<InterfaceRow>& rows) {
    std::set<std::string> liveNames;
    for (const auto& adapter : adapters) {
        liveNames.insert(base::lowerAscii(adapter.Name));
    }
    std::vector<NetAdapterEntry> entries;
    for (const auto& row : rows) {
        if (listedByGetNetAdapter(row, liveNames)) {
            entries.push_back(
                {row.alias, row.description, netAdapterMacText(row), netAdapterLinkSpeedText(row.transmitLinkSpeed)});
        }
    }
    applyNetAdapterEntries(adapters, entries);
    return adapters;
}

std::vector<protocol::SystemReportAdapter> enrichAdaptersPreferring(std::vector<protocol::SystemReportAdapter> adapters,
                                                                    const InterfaceTableReader& readTable,
                                                                    const AdapterEnricher& toolRoute) {
    auto rows = readTable();
    if (rows) {
        return enrichAdaptersFromTable(std::move(adapters), rows.value());
    }
    base::logDebug("sysinfo: debug: adapters: " + rows.error() + "; reading them through Get-NetAdapter");
    return toolRoute(std::move(adapters));
}

} // namespace kestrune::sysinfo
