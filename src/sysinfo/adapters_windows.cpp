#include "sysinfo/adapters_windows.h"

#include "platform/process.h"
#include "sysinfo/adapters.h"
#include "sysinfo/collectors.h"

namespace kestrune::sysinfo {

std::vector<protocol::SystemReportAdapter> enrichAdaptersWindows(std::vector<protocol::SystemReportAdapter> adapters,
                                                                 const platform::ProcessOptions& options) {
    // PowerShell missing, failing or hanging past the limit leaves the first
    // pass as it is.
    auto output = platform::runSystemTool("powershell", netAdapterCommandArgs(), options);
    if (output) {
        applyNetAdapterJSON(adapters, output.value());
    }
    return adapters;
}

void collectAdapters(protocol::SystemReport& report) {
    auto interfaces = platform::listInterfaces();
    if (!interfaces) {
        return;
    }
    auto adapters = enrichAdaptersWindows(adaptersFromInterfaces(interfaces.value()));
    // No adapter at all is written as null, like a failed interface list.
    if (!adapters.empty()) {
        report.Adapters = std::move(adapters);
    }
}

} // namespace kestrune::sysinfo
