#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "protocol/types.h"
#include "sysinfo/files_linux.h"

namespace kestrune::sysinfo {

// The bus a block device hangs on, from its device path below sys/devices
// ("pci0000:00/0000:00:17.0/ata1/host0/.../block/sda" is SATA): "NVMe",
// "USB", "MMC", "VirtIO", "SATA", "SAS", "SCSI", or empty when none of them
// is on the path. The first from the device's end wins, so a USB stick
// (USB, then SCSI below it) is USB.
std::string diskInterfaceOf(std::string_view devicePath);

// The disks of sys/block that are hardware: a device behind them, a medium
// in them (size above 0), and not an optical drive. Loop, RAM, compressed
// RAM and device-mapper devices have no device and are never listed. Name
// is the kernel's name ("sda", "nvme0n1"), media type "HDD" or "SSD" as the
// kernel's rotational flag says.
std::vector<protocol::SystemReportPhysicalDisk> physicalDisksUnder(const FsPath& root);

} // namespace kestrune::sysinfo
