#pragma once

// Physical disks from what each \\.\PhysicalDriveN says about itself
// (the storage property queries and the disk's geometry), written with the
// texts Get-PhysicalDisk prints, so a report read from the system matches
// one read through PowerShell. The system calls live in
// storage_properties_windows.cpp; everything here is platform neutral so
// both targets test the mapping.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "protocol/types.h"
#include "sysinfo/disk_text.h"

namespace kestrune::sysinfo {

// STORAGE_BUS_TYPE values the mapping names.
inline constexpr std::uint32_t kBusTypeSpaces = 16;

// The answers of one disk. A query the disk did not answer is empty.
struct StorageDeviceFacts {
    std::uint32_t number = 0; // N of \\.\PhysicalDriveN
    std::string vendor;       // as the descriptor holds it, padding included
    std::string product;
    std::uint32_t busType = 0;
    std::optional<bool> incursSeekPenalty;
    std::optional<std::int64_t> length;
};

// The fields of a STORAGE_DEVICE_DESCRIPTOR, read from the bytes the query
// returned: vendor and product are the NUL-terminated texts at their offsets
// (an offset of 0, or one outside the bytes, means none).
struct StorageDescriptorFields {
    std::string vendor;
    std::string product;
    std::uint32_t busType = 0;
};
base::Result<StorageDescriptorFields> parseStorageDeviceDescriptor(std::span<const std::uint8_t> bytes);

// Get-PhysicalDisk's BusType text for a STORAGE_BUS_TYPE; "Unknown" for a
// value it has no name for.
std::string storageBusTypeName(std::uint32_t busType);

// Get-PhysicalDisk's MediaType text from the seek-penalty answer: "HDD" for a
// disk that incurs one, "SSD" for one that does not, "Unspecified" when the
// disk does not say.
std::string storageMediaTypeName(std::optional<bool> incursSeekPenalty);

// Get-PhysicalDisk's FriendlyName: vendor and product joined by a space,
// without the vendor where it is only the transport's placeholder ("ATA",
// "NVMe") or where the product already begins with it. A disk that names
// neither is called "PhysicalDriveN".
std::string storageModelName(std::string_view vendor, std::string_view product, std::uint32_t number);

// The report's entries for the disks Get-PhysicalDisk would list, in the
// order given: Storage Spaces' virtual disks are left out (the cmdlet lists
// the disks of their pool instead).
std::vector<protocol::SystemReportPhysicalDisk> physicalDisksFrom(const std::vector<StorageDeviceFacts>& devices);

// Reads every \\.\PhysicalDriveN; an error when they cannot be listed or
// none of them answers.
using StorageDeviceReader = std::function<base::Result<std::vector<StorageDeviceFacts>>()>;

// The disks `readDevices` gives; when it fails or gives no disk to list,
// the tools' route (PowerShell, then wmic) through `runTool`, with a debug
// line in the log saying why.
std::vector<protocol::SystemReportPhysicalDisk> physicalDisksPreferring(const StorageDeviceReader& readDevices,
                                                                        const ToolRunner& runTool);

} // namespace kestrune::sysinfo
