#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "sysinfo/storage_properties.h"

namespace kestrune::sysinfo {

// The N of every \\.\PhysicalDriveN the system lists among its device
// names, in ascending order.
base::Result<std::vector<std::uint32_t>> physicalDriveNumbers();

// One disk's answers, through a handle opened with no access rights, which
// every account may open: the device descriptor (an error when the disk does
// not give one), the seek penalty, and the size its geometry gives.
base::Result<StorageDeviceFacts> readStorageDevice(std::uint32_t number);

// Every listed disk that gives its descriptor; an error when the disks
// cannot be listed or none of them answers.
base::Result<std::vector<StorageDeviceFacts>> readStorageDevices();

} // namespace kestrune::sysinfo
