#pragma once

// The rules that turn the host-information facility's facts into the CPU,
// RAM and Disks records, apart from the system calls that gather the facts,
// so both targets share them and tests can feed failing or odd facts.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/host_info.h"
#include "base/result.h"
#include "protocol/types.h"

namespace kestrune::sysinfo {

struct CPUFacts {
    base::Result<std::vector<host::ProcessorRecord>> records = base::Error{"not asked"};
    base::Result<std::int64_t> physicalCores = base::Error{"not asked"};
    base::Result<std::int64_t> logicalProcessors = base::Error{"not asked"};
};

// The first record's model as given; the registry name when there is none.
// Without a physical core count, cores and threads are both the process's
// logical processor count.
protocol::SystemReportCPU cpuFrom(const CPUFacts& facts, const std::function<std::string()>& registryName,
                                  const std::function<std::int64_t()>& logicalProcessorCount);

// The logical processors this process may run on, counted once when first
// asked (the process's start-up view).
std::int64_t getLogicalProcessorCount();

protocol::SystemReportRAM ramFrom(const base::Result<host::MemoryStatus>& memory,
                                  std::vector<protocol::SystemReportRAMModule> modules);

using VolumeUsageReader = std::function<base::Result<host::VolumeUsage>(const std::string& mountPoint)>;

// One entry per distinct device with a non-zero size, in the listing's
// order. A drive the listing could not read is left out, the others are
// still listed; the list is absent when no drive qualifies (nothing could be
// listed, or every drive was left out).
std::optional<std::vector<protocol::SystemReportDisk>> disksFrom(const host::PartitionList& partitions,
                                                                 const VolumeUsageReader& usage);

} // namespace kestrune::sysinfo
