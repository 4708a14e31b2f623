/*
 * Looks up display names for a set of PCI ids in the text of a PCI ID list. The list is read once
 * from top to bottom: a line without indentation sets the current vendor, and the lines with one
 * tab below it are that vendor's devices. Only wanted entries are kept, and the names are put
 * together at the end, once both maps are filled.
 */
#include "sysinfo/pci_ids.h"

#include <cstdio>
#include <optional>

#include "base/text.h"
#include "sysinfo/json_scan.h"

namespace kestrune::sysinfo {
namespace {

// Reads exactly four hex digits of either case from the start of the text. A result therefore also
// tells the caller that substr(4) is within range.
std::optional<std::uint16_t> hexId(std::string_view text) {
    if (text.size() < 4) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const char c = text[i];
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        // For "8086" the value runs 8, 128, 2056, 32902, which is 0x8086; four digits cannot
        // exceed 16 bits.
        value = value * 16 + digit;
    }
    // The id is followed by the blanks that separate it from the name.
    if (text.size() > 4 && text[4] != ' ' && text[4] != '\t') {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::string hex4(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(value));
    return text;
}

} // namespace

std::map<PciId, std::string> pciDeviceNames(std::string_view pciIds, const std::set<PciId>& wanted) {
    std::set<std::uint16_t> wantedVendors;
    for (const auto& id : wanted) {
        wantedVendors.insert(id.vendor);
    }
    std::map<std::uint16_t, std::string> vendors;
    std::map<PciId, std::string> devices;
    // The vendor whose device lines follow, when it is one of the wanted.
    bool inWantedVendor = false;
    std::uint16_t vendor = 0;
    base::LineReader lines(pciIds);
    for (std::string_view line; lines.next(line);) {
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (line.rfind("C ", 0) == 0) {
            break; // the class list: no vendor follows
        }
        if (line.front() != '\t') {
            const auto id = hexId(line);
            // A line whose id cannot be read clears the flag too, so the device lines under it are
            // not credited to the vendor before.
            inWantedVendor = id && wantedVendors.count(*id) != 0;
            if (inWantedVendor) {
                vendor = *id;
                vendors[vendor] = std::string(trimSpace(line.substr(4)));
            }
            continue;
        }
        // The size test comes first because line[1] does not exist on a line holding only a tab.
        if (!inWantedVendor || line.size() < 2 || line[1] == '\t') {
            continue; // a device of an unwanted vendor, or a subsystem line
        }
        const std::string_view rest = line.substr(1);
        const auto device = hexId(rest);
        if (device && wanted.count(PciId{vendor, *device}) != 0) {
            devices[PciId{vendor, *device}] = std::string(trimSpace(rest.substr(4)));
        }
    }
    std::map<PciId, std::string> names;
    // Going through the wanted ids, not the ones found, gives each of them an entry, however
    // little the list knows.
    for (const auto& id : wanted) {
        auto v = vendors.find(id.vendor);
        auto d = devices.find(id);
        // Device lines count only under a wanted vendor's line, so an unknown vendor means an
        // unknown device as well. The fallbacks read "PCI device 1234:00ab" without a vendor and
        // "<vendor> Device 00ab" with one.
        if (v == vendors.end()) {
            names[id] = "PCI device " + hex4(id.vendor) + ":" + hex4(id.device);
        } else if (d == devices.end()) {
            names[id] = v->second + " Device " + hex4(id.device);
        } else {
            names[id] = v->second + " " + d->second;
        }
    }
    return names;
}

} // namespace kestrune::sysinfo
