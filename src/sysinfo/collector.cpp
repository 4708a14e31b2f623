#include "sysinfo/collector.h"

#include "sysinfo/collectors.h"

namespace kestrune::sysinfo {

// Every call builds its own report from scratch so two reports asked for at
// once (the hello and a "system_info_request") never share anything.
protocol::SystemReport CollectSystemReport() {
    protocol::SystemReport report;
    collectComputer(report);
    collectOS(report);
    collectCPU(report);
    collectRAM(report);
    collectDisks(report);
    collectAdapters(report);
    report.Motherboard = getMotherboard();
    report.Graphics = getGraphics();
    report.SoundCards = getSoundCards();
    report.PhysicalDisks = getPhysicalDisks();
    if (auto apps = collectApplications()) {
        report.Applications = std::move(apps.value());
    }
    if (auto services = collectServices()) {
        report.Services = std::move(services.value());
    }
    return report;
}

} // namespace kestrune::sysinfo
