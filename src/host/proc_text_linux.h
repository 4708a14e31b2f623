#pragma once

// The readers of the kernel's /proc tables behind host_info.h, on any
// stream: the files themselves in the agent, other text in the tests.

#include <istream>
#include <string>
#include <vector>

#include "base/result.h"
#include "host/host_info.h"

namespace kestrune::host {

// MemTotal and MemAvailable of /proc/meminfo, in bytes; an error without a
// MemTotal line.
base::Result<MemoryStatus> memoryFromMeminfo(std::istream& meminfo);

// One entry per logical processor of /proc/cpuinfo (a block of lines ended
// by a blank one). A kernel that lists no "physical id" (some virtual
// machines) puts every processor in package 0.
struct CpuInfoEntry {
    std::string physicalId = "0";
    std::string coreId;
    std::string modelName;
};
std::vector<CpuInfoEntry> cpuInfoEntries(std::istream& cpuinfo);

// The drives of a mount table (/proc/self/mounts): block-device file
// systems, and the root whatever it is mounted from.
std::vector<Partition> partitionsFromMounts(std::istream& mounts);

} // namespace kestrune::host
