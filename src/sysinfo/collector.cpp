#include "sysinfo/collector.h"

namespace kestrune::sysinfo {

// Fallback report until the collectors land.
protocol::SystemReport CollectSystemReport() {
    protocol::SystemReport report;
    report.ComputerName = "unknown";
    return report;
}

} // namespace kestrune::sysinfo
