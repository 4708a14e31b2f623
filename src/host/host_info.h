#pragma once

// Facts about the machine the agent runs on, one implementation per target
// (host_info_windows.cpp, host_info_linux.cpp). Each query is independent and
// reads the system afresh; none caches. A query either gives all of its facts
// or fails as a whole with an error value.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/ip_address.h"

namespace kestrune::host {

// What the agent is built for: "windows" or "linux", always "amd64", and the
// drive whose usage the hello reports ("C:\" or "/").
const char* agentPlatform();
const char* agentArch();
const char* systemDrivePath();

struct HostSummary {
    std::string hostname; // may be empty when the system has none
    std::string osFamily; // "windows" or "linux"
    // Windows: "major.minor.build.ubr Build build.ubr"; Linux: the kernel
    // release (uname -r).
    std::string platformVersion;
    std::uint64_t uptimeSeconds = 0; // whole seconds since boot
};
base::Result<HostSummary> hostSummary();

// The physical DNS host name on Windows, the kernel's host name on Linux.
base::Result<std::string> hostName();

struct MemoryStatus {
    std::uint64_t totalBytes = 0;
    std::uint64_t availableBytes = 0;
};
base::Result<MemoryStatus> physicalMemory();

struct VolumeUsage {
    std::uint64_t totalBytes = 0;
    std::uint64_t freeBytes = 0; // every free byte of the volume, not only the caller's quota
};
// Usage of the volume that holds `path`.
base::Result<VolumeUsage> volumeUsage(std::string_view path);

base::Result<std::uint64_t> uptimeSeconds();

// ---- Network interfaces ----

struct InterfaceAddress {
    net::IpAddress ip;
    // Unicast entries carry their on-link prefix length; entries without one
    // (anycast) are listed with none.
    std::optional<int> prefixLength;
    // "10.0.0.5/24" for a prefixed entry, the bare address otherwise.
    std::string text() const;
};

struct NetInterface {
    std::string name;         // Windows: the friendly (connection) name; Linux: the interface name
    std::string description;  // Windows: the adapter description; Linux: empty
    std::string hardwareAddr; // lower-case "aa:bb:cc:dd:ee:ff", empty when the adapter has none
    std::uint32_t index = 0;
    std::uint64_t mtu = 0;
    bool up = false;
    bool loopback = false;
    bool broadcast = false;
    bool pointToPoint = false;
    bool multicast = false;
    // In the system's order: unicast entries first (with prefix), then anycast.
    std::vector<InterfaceAddress> addresses;

    // "up", "broadcast", "loopback", "pointtopoint", "multicast", in that order.
    std::vector<std::string> flagWords() const;
};

// Lower-case hexadecimal byte pairs joined by ":".
std::string hardwareAddressText(const std::uint8_t* bytes, std::size_t length);

// Every interface in the order the system lists its adapters.
base::Result<std::vector<NetInterface>> listInterfaces();

// ---- Processors ----

struct ProcessorRecord {
    std::string modelName;
};
// One record per processor package.
base::Result<std::vector<ProcessorRecord>> processorRecords();
base::Result<std::int64_t> physicalCoreCount();
// Logical processors across all processor groups.
base::Result<std::int64_t> logicalProcessorCount();

// ---- Drives ----

struct Partition {
    std::string device;     // "C:" on Windows, the device path on Linux
    std::string mountPoint; // "C:" on Windows, the mount point on Linux
    std::string fsType;     // "NTFS", "ext4", ...
};
struct PartitionList {
    std::vector<Partition> partitions;
    // Set when a drive that should have been listed could not be read; the
    // readable drives are listed all the same.
    std::optional<base::Error> error;
};
PartitionList listPartitions();

} // namespace kestrune::host
