#include "os/process.h"
#include "sysinfo/collectors.h"
#include "sysinfo/disk_text.h"
#include "sysinfo/hardware.h"
#include "sysinfo/storage_properties_windows.h"

namespace kestrune::sysinfo {

void collectDisks(protocol::SystemReport& report) {
    report.Disks =
        disksFrom(host::listPartitions(), [](const std::string& mountPoint) { return host::volumeUsage(mountPoint); });
}

void collectPhysicalDisks(protocol::SystemReport& report) {
    report.PhysicalDisks =
        physicalDisksPreferring(readStorageDevices, [](std::string_view name, const std::vector<std::string>& args) {
            return os::runSystemTool(name, args);
        });
}

} // namespace kestrune::sysinfo
