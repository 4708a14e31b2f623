/*
 * Gathers the platform layer's processor records and core counts for cpuFrom to turn into the
 * report, and reads the motherboard from the system information key.
 */
#include "sysinfo/collectors.h"
#include "sysinfo/hardware.h"
#include "sysinfo/os_windows.h"

namespace kestrune::sysinfo {

void collectCPU(protocol::SystemReport& report) {
    CPUFacts facts{platform::processorRecords(), platform::physicalCoreCount(), platform::logicalProcessorCount()};
    report.CPU = cpuFrom(facts, [] { return getCPUNameFromRegistry(); }, getLogicalProcessorCount);
}

protocol::SystemReportMotherboard getMotherboard() { return motherboardFrom(systemInformationKey()); }

} // namespace kestrune::sysinfo
