#include "sysinfo/collectors.h"
#include "sysinfo/hardware.h"
#include "sysinfo/os_windows.h"

namespace kestrune::sysinfo {

void collectCPU(protocol::SystemReport& report) {
    CPUFacts facts{host::processorRecords(), host::physicalCoreCount(), host::logicalProcessorCount()};
    report.CPU = cpuFrom(
        facts, [] { return getCPUNameFromRegistry(); }, getLogicalProcessorCount);
}

void collectMotherboard(protocol::SystemReport& report) {
    report.Motherboard = motherboardFrom(systemInformationKey());
}

} // namespace kestrune::sysinfo
