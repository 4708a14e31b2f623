/*
 * Builds physical disk records from what storage devices report about themselves.
 * parseStorageDeviceDescriptor extracts vendor, product and bus type from descriptor bytes,
 * leaving padding in the texts; storageModelName trims it later. physicalDisksFrom turns gathered
 * device facts into records with the naming functions. physicalDisksPreferring drives this with a
 * reader passed in and turns to external tools when no usable disk results.
 */
#include "sysinfo/storage_properties.h"

#include <array>

#include "base/log.h"
#include "sysinfo/json_scan.h"
#include "base/text.h"

namespace kestrune::sysinfo {
namespace {

// STORAGE_DEVICE_DESCRIPTOR: Version, Size, four single bytes, then the
// offsets of vendor, product, revision and serial number, then BusType.
constexpr std::size_t kSizeAt = 4;
constexpr std::size_t kVendorOffsetAt = 12;
constexpr std::size_t kProductOffsetAt = 16;
constexpr std::size_t kBusTypeAt = 28;
// 28 + 4 = 32 bytes, enough for every fixed field read here.
constexpr std::size_t kDescriptorMinimum = kBusTypeAt + 4;

// Little-endian and unchecked, so callers first make sure of at + 4 bytes. The casts come before
// the shifts to keep the top byte out of a signed int's sign bit.
std::uint32_t readU32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// Offsets count from the start of the descriptor, and 0 means the field is absent. A text without
// a closing zero ends with the span.
std::string textAt(std::span<const std::uint8_t> bytes, std::uint32_t offset) {
    std::string text;
    if (offset == 0 || offset >= bytes.size()) {
        return text;
    }
    for (std::size_t i = offset; i < bytes.size() && bytes[i] != 0; ++i) {
        text.push_back(static_cast<char>(bytes[i]));
    }
    return text;
}

// Get-PhysicalDisk's names, indexed by STORAGE_BUS_TYPE. 14 was the end
// marker of the older lists and is what virtual storage buses report now.
constexpr std::array<std::string_view, 20> kBusTypeNames = {
    "Unknown",             // 0
    "SCSI",                // 1
    "ATAPI",               // 2
    "ATA",                 // 3
    "1394",                // 4
    "SSA",                 // 5
    "Fibre Channel",       // 6
    "USB",                 // 7
    "RAID",                // 8
    "iSCSI",               // 9
    "SAS",                 // 10
    "SATA",                // 11
    "SD",                  // 12
    "MMC",                 // 13
    "Virtual",             // 14
    "File Backed Virtual", // 15
    "Storage Spaces",      // 16
    "NVMe",                // 17
    "SCM",                 // 18
    "UFS",                 // 19
};

// The vendor field of a disk behind a translating layer (SCSI-to-ATA,
// storport's NVMe translation) names the transport, not the maker.
bool isTransportPlaceholder(std::string_view vendor) {
    // Matches the whole field, so the vendor must be trimmed first; a padded "ATA     " would not
    // match.
    return base::equalsIgnoringCase(vendor, "ATA") || base::equalsIgnoringCase(vendor, "NVMe");
}

// The match must end at a space or at the end of the text: "Acme D1" begins with the word "Acme",
// "Acmeline D1" does not. The size comparisons keep the index in range.
bool beginsWithWord(std::string_view text, std::string_view word) {
    return text.size() >= word.size() && base::equalsIgnoringCase(text.substr(0, word.size()), word) &&
           (text.size() == word.size() || text[word.size()] == ' ');
}

} // namespace

base::Result<StorageDescriptorFields> parseStorageDeviceDescriptor(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kDescriptorMinimum) {
        return base::Error{"storage device descriptor of " + std::to_string(bytes.size()) + " bytes"};
    }
    // Bytes past the size the descriptor gives for itself are not its own.
    const std::uint32_t size = readU32(bytes, kSizeAt);
    // Without this check, narrowing the span to a smaller declared size would put the fixed fields
    // read below out of range.
    if (size < kDescriptorMinimum) {
        return base::Error{"storage device descriptor says it has " + std::to_string(size) + " bytes"};
    }
    // With 1024 bytes passed in and a declared size of 120, a text offset of 200 now gives an
    // empty text. A declared size larger than the input leaves the span as it is.
    if (size < bytes.size()) {
        bytes = bytes.first(size);
    }
    StorageDescriptorFields fields;
    fields.vendor = textAt(bytes, readU32(bytes, kVendorOffsetAt));
    fields.product = textAt(bytes, readU32(bytes, kProductOffsetAt));
    fields.busType = readU32(bytes, kBusTypeAt);
    return fields;
}

std::string storageBusTypeName(std::uint32_t busType) {
    // Codes past the table, such as 20, share the name of code 0.
    return std::string(busType < kBusTypeNames.size() ? kBusTypeNames[busType] : kBusTypeNames[0]);
}

std::string storageMediaTypeName(std::optional<bool> incursSeekPenalty) {
    // No answer is kept apart from false, which would claim an SSD.
    if (!incursSeekPenalty) {
        return "Unspecified";
    }
    return *incursSeekPenalty ? "HDD" : "SSD";
}

// Vendor "Acme" and product "D1" give "Acme D1"; vendor "ATA" or "Acme" with product "Acme D1"
// also gives "Acme D1", without a transport name or a doubled maker. If nothing is left, drive
// number 2 becomes "PhysicalDrive2".
std::string storageModelName(std::string_view vendor, std::string_view product, std::uint32_t number) {
    vendor = trimSpace(vendor);
    product = trimSpace(product);
    if (isTransportPlaceholder(vendor) || beginsWithWord(product, vendor)) {
        vendor = {};
    }
    std::string name(vendor);
    if (!name.empty() && !product.empty()) {
        name += ' ';
    }
    name += product;
    if (name.empty()) {
        name = "PhysicalDrive" + std::to_string(number);
    }
    return name;
}

std::vector<protocol::SystemReportPhysicalDisk> physicalDisksFrom(const std::vector<StorageDeviceFacts>& devices) {
    std::vector<protocol::SystemReportPhysicalDisk> disks;
    for (const auto& device : devices) {
        // A Storage Spaces disk is a virtual one laid over physical disks, so it is no physical
        // disk of its own.
        if (device.busType == kBusTypeSpaces) {
            continue;
        }
        protocol::SystemReportPhysicalDisk disk;
        disk.Model = storageModelName(device.vendor, device.product, device.number);
        disk.Name = disk.Model;
        // An unknown length is reported as 0 and the disk stays in the list.
        disk.Size = device.length.value_or(0);
        disk.MediaType = storageMediaTypeName(device.incursSeekPenalty);
        disk.Interface = storageBusTypeName(device.busType);
        disks.push_back(std::move(disk));
    }
    return disks;
}

std::vector<protocol::SystemReportPhysicalDisk> physicalDisksPreferring(const StorageDeviceReader& readDevices,
                                                                        const ToolRunner& runTool) {
    std::string reason;
    if (auto devices = readDevices()) {
        auto disks = physicalDisksFrom(devices.value());
        if (!disks.empty()) {
            return disks;
        }
        // physicalDisksFrom drops only Storage Spaces disks, so an empty result from a non-empty
        // device list can have no other cause.
        reason = devices->empty() ? "no disk answered" : "only Storage Spaces disks answered";
    } else {
        reason = devices.error();
    }
    // Reached when the reader failed or left no usable disk; the tools' list then replaces the
    // result entirely, and the two are never merged.
    base::logDebug("sysinfo: debug: physical disks: " + reason + "; reading them through PowerShell or wmic");
    return physicalDisksWith(runTool);
}

} // namespace kestrune::sysinfo
