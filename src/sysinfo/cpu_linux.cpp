#include "sysinfo/collectors.h"
#include "sysinfo/hardware.h"

namespace kestrune::sysinfo {

// Linux has no processor registry to fall back on: the model comes from
// /proc/cpuinfo or stays empty.
void collectCPU(protocol::SystemReport& report) {
    CPUFacts facts{platform::processorRecords(), platform::physicalCoreCount(), platform::logicalProcessorCount()};
    report.CPU = cpuFrom(facts, [] { return std::string(); }, getLogicalProcessorCount);
}

// The board identity is read from the Windows registry; Linux reports none.
protocol::SystemReportMotherboard getMotherboard() { return {}; }

} // namespace kestrune::sysinfo
