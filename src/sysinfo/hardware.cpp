#include "sysinfo/hardware.h"

#include <set>
#include <thread>

namespace kestrune::sysinfo {

protocol::SystemReportCPU cpuFrom(const CPUFacts& facts, const std::function<std::string()>& registryName,
                                  const std::function<std::int64_t()>& logicalProcessorCount) {
    protocol::SystemReportCPU cpu;
    if (facts.records && !facts.records->empty()) {
        cpu.Model = facts.records->front().modelName;
    }
    if (facts.physicalCores && *facts.physicalCores > 0) {
        cpu.Cores = *facts.physicalCores;
    }
    if (facts.logicalProcessors && *facts.logicalProcessors > 0) {
        cpu.Threads = *facts.logicalProcessors;
    }
    // The registry is asked just when the records gave no name, which covers a failed query, an
    // empty list and a first record with a blank model.
    if (cpu.Model.empty()) {
        cpu.Model = registryName();
    }
    // This replaces Threads too: with no core count but 16 logical processors known, both fields
    // still take the process's own count, so the pair comes from one source.
    if (cpu.Cores == 0) {
        cpu.Cores = cpu.Threads = logicalProcessorCount();
    }
    return cpu;
}

std::int64_t getLogicalProcessorCount() {
    static const std::int64_t count = [] {
        auto logical = host::logicalProcessorCount();
        if (logical && *logical > 0) {
            return *logical;
        }
        return static_cast<std::int64_t>(std::thread::hardware_concurrency());
    }();
    return count;
}

protocol::SystemReportRAM ramFrom(const base::Result<host::MemoryStatus>& memory,
                                  std::vector<protocol::SystemReportRAMModule> modules) {
    protocol::SystemReportRAM ram;
    if (memory) {
        ram.TotalMib = static_cast<std::int64_t>(memory->totalBytes >> 20);
        ram.AvailableMib = static_cast<std::int64_t>(memory->availableBytes >> 20);
    }
    ram.Modules = std::move(modules);
    return ram;
}

std::optional<std::vector<protocol::SystemReportDisk>> disksFrom(const host::PartitionList& partitions,
                                                                 const VolumeUsageReader& usage) {
    std::vector<protocol::SystemReportDisk> disks;
    std::set<std::string> seen;
    for (const auto& partition : partitions.partitions) {
        if (!seen.insert(partition.device).second) {
            continue;
        }
        auto used = usage(partition.mountPoint);
        if (!used || used->totalBytes == 0) {
            continue;
        }
        disks.push_back({partition.mountPoint, partition.fsType, static_cast<std::int64_t>(used->totalBytes),
                         static_cast<std::int64_t>(used->freeBytes)});
    }
    // The report's "disks" is null or a list of drives, never []: a list that
    // no drive made it into is no list.
    if (disks.empty()) {
        return std::nullopt;
    }
    return disks;
}

} // namespace kestrune::sysinfo
