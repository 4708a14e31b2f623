#include "sysinfo/collectors.h"
#include "sysinfo/hardware.h"

namespace kestrune::sysinfo {

void collectDisks(protocol::SystemReport& report) {
    report.Disks = disksFrom(platform::listPartitions(), [](const std::string& mountPoint) {
        return platform::volumeUsage(mountPoint);
    });
}

// Physical disks come from Windows tools; Linux reports none.
std::vector<protocol::SystemReportPhysicalDisk> getPhysicalDisks() { return {}; }

} // namespace kestrune::sysinfo
