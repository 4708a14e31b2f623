#include "sysinfo/collector.h"

#include "sysinfo/collectors.h"

namespace kestrune::sysinfo {

void collectApplications(protocol::SystemReport& report) {
    if (auto apps = readApplications()) {
        report.Applications = std::move(apps.value());
    }
}

void collectServices(protocol::SystemReport& report) {
    if (auto services = readServices()) {
        report.Services = std::move(services.value());
    }
}

// Every call builds its own report from scratch so two reports asked for at
// once (the hello and a "system_info_request") never share anything.
protocol::SystemReport CollectSystemReport() {
    protocol::SystemReport report;
    for (const Collector collect : kCollectors) {
        collect(report);
    }
    return report;
}

} // namespace kestrune::sysinfo
