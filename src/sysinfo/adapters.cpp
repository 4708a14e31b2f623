/*
 * Builds the adapter list in two passes and holds the text helpers for them.
 * adaptersFromInterfaces makes entries from the live interfaces; applyNetAdapterJSON then changes
 * that same list from the output of the PowerShell command, matching by name without regard to
 * ASCII case. The order matters: run on an empty list, the second pass would append the physical
 * adapters without their addresses. Text that cannot be read as a speed yields 0 instead of an
 * error.
 */
#include "sysinfo/adapters.h"

#include <array>
#include <charconv>
#include <cmath>
#include <set>

#include "sysinfo/json_scan.h"
#include "base/text.h"

namespace kestrune::sysinfo {
namespace {

// Tried in this order; plain substring tests, so "vpn" also matches inside a
// longer word.
constexpr std::array<std::string_view, 12> kVirtualKeywords = {
    "hyper-v", "virtual", "wintun", "tap-windows", "openvpn",   "wireguard",
    "teredo",  "isatap",  "6to4",   "loopback",    "bluetooth", "vpn",
};

std::string removeAll(std::string_view text, std::string_view what) {
    std::string out;
    std::size_t pos = 0;
    // Each search resumes after the last hit, so text joined by a removal is not searched again.
    for (std::size_t hit = text.find(what); hit != std::string_view::npos; hit = text.find(what, pos)) {
        out.append(text.substr(pos, hit - pos));
        pos = hit + what.size();
    }
    out.append(text.substr(pos));
    return out;
}

// Whole text as a finite decimal number; a leading "+" is accepted as the
// unit-stripped PowerShell text never carries one but a hand-edited value may.
bool parseDecimal(std::string_view text, double& out) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return false;
    }
    const char* end = text.data() + text.size();
    // from_chars takes no leading "+", hence the strip above, and ignores the locale, so the
    // decimal sign is a point. It stops at the first character that does not fit, which ptr == end
    // turns into a refusal, and it accepts "inf" and "nan", which isfinite refuses.
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc{} && ptr == end && std::isfinite(out);
}

std::uint64_t scaledSpeed(std::string_view linkSpeed, std::string_view unit, double factor) {
    double number = 0;
    // "2.5 Gbps" loses its unit and the space left behind, parses as 2.5 and, times 1e9, gives
    // 2500000000.
    if (!parseDecimal(trimSpace(removeAll(linkSpeed, unit)), number)) {
        return 0;
    }
    const double bits = number * factor;
    // A negative or out-of-range product has no unsigned value; it reads as
    // unknown rather than wrapping around.
    if (!(bits >= 0) || bits >= 18446744073709551616.0) {
        return 0;
    }
    // Cuts off a fraction of a bit. The check above keeps bits from 0 to below 2^64; converting a
    // double outside that range would be undefined behaviour.
    return static_cast<std::uint64_t>(bits);
}

std::string dashesToColons(std::string text) {
    for (char& c : text) {
        if (c == '-') {
            c = ':';
        }
    }
    return text;
}

} // namespace

std::vector<std::string> netAdapterCommandArgs() {
    return {"-NoProfile", "-NonInteractive", "-Command",
            "Get-NetAdapter | Select-Object Name,InterfaceDescription,MacAddress,LinkSpeed,Physical,Status | "
            "ConvertTo-Json -Compress"};
}

bool isPhysicalAdapter(std::string_view name, std::string_view description) {
    const std::string lowerName = base::lowerAscii(name);
    const std::string lowerDescription = base::lowerAscii(description);
    // The keywords are lower case, so both texts are lowered first. One hit in either is enough:
    // an adapter named "Ethernet 2" and described as "Hyper-V Virtual Ethernet Adapter" is not
    // physical.
    for (std::string_view keyword : kVirtualKeywords) {
        if (lowerDescription.find(keyword) != std::string::npos || lowerName.find(keyword) != std::string::npos) {
            return false;
        }
    }
    return true;
}

std::uint64_t parseLinkSpeed(std::string_view linkSpeed) {
    // The unit is matched with its exact letter case; "100 Kbps" holds neither unit and ends as 0.
    if (linkSpeed.find("Gbps") != std::string_view::npos) {
        return scaledSpeed(linkSpeed, "Gbps", 1e9);
    }
    if (linkSpeed.find("Mbps") != std::string_view::npos) {
        return scaledSpeed(linkSpeed, "Mbps", 1e6);
    }
    return 0;
}

std::vector<protocol::SystemReportAdapter> adaptersFromInterfaces(const std::vector<host::NetInterface>& interfaces) {
    std::vector<protocol::SystemReportAdapter> adapters;
    for (const auto& iface : interfaces) {
        // An interface left out here, for want of an address or because it is down, can still be
        // appended by applyNetAdapterJSON if it counts as physical.
        if (iface.addresses.empty()) {
            continue;
        }
        bool up = false;
        bool loopback = false;
        for (const auto& word : iface.flagWords()) {
            up = up || word == "up";
            loopback = loopback || word == "loopback";
        }
        if (loopback || !up) {
            continue;
        }
        protocol::SystemReportAdapter adapter;
        adapter.Name = iface.name;
        adapter.MAC = iface.hardwareAddr;
        std::vector<protocol::SystemReportNetAddr> addresses;
        addresses.reserve(iface.addresses.size());
        for (const auto& address : iface.addresses) {
            addresses.push_back({address.text(), ""});
        }
        adapter.Address = std::move(addresses);
        adapters.push_back(std::move(adapter));
    }
    return adapters;
}

void applyNetAdapterJSON(std::vector<protocol::SystemReportAdapter>& adapters, std::string_view output) {
    const std::string_view trimmed = trimSpace(output);
    // Blank output leaves the list just as the first pass made it.
    if (trimmed.empty()) {
        return;
    }
    // A single adapter comes out of ConvertTo-Json as a bare object.
    std::string array;
    if (trimmed.front() == '[') {
        array.assign(trimmed);
    } else {
        array.reserve(trimmed.size() + 2);
        array.append("[").append(trimmed).append("]");
    }
    // Only the first pass's names: an adapter appended below is not matched
    // again by a later object of the same name.
    std::set<std::string> firstPassNames;
    for (const auto& adapter : adapters) {
        firstPassNames.insert(base::lowerAscii(adapter.Name));
    }
    for (const auto& object : splitJSONArray(array)) {
        std::string name = getJSONStringField(object, "Name");
        if (name.empty()) {
            continue;
        }
        std::string description = getJSONStringField(object, "InterfaceDescription");
        // Judged by the keywords in the two texts, not by the object's own Physical field.
        const bool physical = isPhysicalAdapter(name, description);
        const std::string lowerName = base::lowerAscii(name);
        // A known adapter gets just the flag; its name, MAC and addresses stay those of the live
        // interface. When several entries share the name, the first one takes it.
        if (firstPassNames.count(lowerName) != 0) {
            for (auto& adapter : adapters) {
                if (base::lowerAscii(adapter.Name) == lowerName) {
                    adapter.Physical = physical;
                    break;
                }
            }
            continue;
        }
        // Virtual adapters that the first pass did not list stay out of the report.
        if (!physical) {
            continue;
        }
        protocol::SystemReportAdapter added;
        // The name may be moved from here on, since lowerName was made from it earlier.
        added.Name = std::move(name);
        added.InterfaceDescription = std::move(description);
        // Get-NetAdapter writes a MAC with dashes: "AA-BB-CC-00-11-22" becomes
        // "AA:BB:CC:00:11:22", with the letter case kept.
        added.MAC = dashesToColons(getJSONStringField(object, "MacAddress"));
        added.Speed = parseLinkSpeed(getJSONStringField(object, "LinkSpeed"));
        added.Physical = true;
        adapters.push_back(std::move(added));
    }
}

} // namespace kestrune::sysinfo
