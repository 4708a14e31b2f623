#include "sysinfo/disks_linux.h"

#include <array>
#include <utility>

#include "sysinfo/collectors.h"
#include "sysinfo/hardware.h"

namespace kestrune::sysinfo {
namespace {

constexpr std::array<std::string_view, 4> kVirtualPrefixes = {"loop", "ram", "zram", "dm-"};
constexpr std::uint64_t kSectorBytes = 512;  // sys/block sizes are always in 512-byte sectors
constexpr std::string_view kScsiCdRom = "5"; // SCSI peripheral device type of an optical drive

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool numberedAfter(std::string_view component, std::string_view prefix) {
    if (!startsWith(component, prefix) || component.size() == prefix.size()) {
        return false;
    }
    for (char c : component.substr(prefix.size())) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// The bus one path component stands for, or empty.
std::string busOf(std::string_view component) {
    if (startsWith(component, "nvme")) {
        return "NVMe";
    }
    if (numberedAfter(component, "usb")) {
        return "USB";
    }
    if (numberedAfter(component, "mmc")) {
        return "MMC";
    }
    if (numberedAfter(component, "virtio")) {
        return "VirtIO";
    }
    if (numberedAfter(component, "ata")) {
        return "SATA";
    }
    if (startsWith(component, "end_device-")) {
        return "SAS";
    }
    if (startsWith(component, "target")) {
        return "SCSI";
    }
    return {};
}

} // namespace

std::string diskInterfaceOf(std::string_view devicePath) {
    // From the disk back towards the root: the nearest bus that means
    // something to an administrator wins, except that the transport below a
    // SCSI layer (USB, SATA, SAS, VirtIO) says more than the SCSI layer.
    std::string scsi;
    std::size_t end = devicePath.size();
    while (end > 0) {
        const std::size_t slash = devicePath.rfind('/', end - 1);
        const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
        std::string bus = busOf(devicePath.substr(start, end - start));
        if (bus == "SCSI") {
            scsi = bus;
        } else if (!bus.empty()) {
            return bus;
        }
        if (slash == std::string_view::npos) {
            break;
        }
        end = slash;
    }
    return scsi;
}

std::vector<protocol::SystemReportPhysicalDisk> physicalDisksUnder(const FsPath& root) {
    std::vector<protocol::SystemReportPhysicalDisk> disks;
    const FsPath block = underRoot(root, "/sys/block");
    std::error_code rootError;
    const FsPath realRoot = std::filesystem::canonical(root, rootError);
    for (const auto& name : directoryNames(block)) {
        bool isVirtual = false;
        for (std::string_view prefix : kVirtualPrefixes) {
            isVirtual = isVirtual || startsWith(name, prefix);
        }
        const FsPath disk = block / name;
        if (isVirtual || !entryExists(disk / "device") || readAttribute(disk / "device" / "type") == kScsiCdRom) {
            continue;
        }
        const auto sectors = readNumberAttribute(disk / "size");
        if (!sectors || *sectors == 0) {
            continue;
        }
        protocol::SystemReportPhysicalDisk entry;
        entry.Name = name;
        entry.Model = readAttribute(disk / "device" / "model");
        entry.Size = static_cast<std::int64_t>(*sectors * kSectorBytes);
        const std::string rotational = readAttribute(disk / "queue" / "rotational");
        entry.MediaType = rotational == "1" ? "HDD" : rotational == "0" ? "SSD" : "";
        std::error_code error;
        const FsPath real = std::filesystem::canonical(disk, error);
        if (!error && !rootError) {
            // Only the path inside the tree: the root's own folders mean
            // nothing about the bus.
            entry.Interface = diskInterfaceOf(real.lexically_relative(realRoot).string());
        }
        disks.push_back(std::move(entry));
    }
    return disks;
}

void collectDisks(protocol::SystemReport& report) {
    report.Disks =
        disksFrom(host::listPartitions(), [](const std::string& mountPoint) { return host::volumeUsage(mountPoint); });
}

void collectPhysicalDisks(protocol::SystemReport& report) { report.PhysicalDisks = physicalDisksUnder("/"); }

} // namespace kestrune::sysinfo
