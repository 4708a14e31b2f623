#include "sysinfo/adapters_windows.h"

#include <windows.h>

#include "os/process.h"
#include "base/utf.h"
#include "sysinfo/adapters.h"
#include "sysinfo/collectors.h"
#include "sysinfo/interface_table_windows.h"

namespace kestrune::sysinfo {

std::string consoleOutputToUtf8(const std::string& output) {
    // Text that sanitizing leaves unchanged is already valid UTF-8 and must not be converted
    // again; anything else is read in the console's OEM code page.
    if (base::sanitizeUtf8(output) == output) {
        return output;
    }
    // The first call only measures. The length is passed explicitly, so no terminator is counted
    // and the buffer fits exactly.
    const int units = MultiByteToWideChar(CP_OEMCP, 0, output.data(), static_cast<int>(output.size()), nullptr, 0);
    if (units <= 0) {
        return output;
    }
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    MultiByteToWideChar(CP_OEMCP, 0, output.data(), static_cast<int>(output.size()), wide.data(), units);
    return base::fromWide(wide);
}

std::vector<protocol::SystemReportAdapter>
enrichAdaptersWithPowerShell(std::vector<protocol::SystemReportAdapter> adapters, const os::ProcessOptions& options) {
    // PowerShell missing, failing or hanging past the limit leaves the first
    // pass as it is.
    auto output = os::runSystemTool("powershell", netAdapterCommandArgs(), options);
    if (output) {
        applyNetAdapterJSON(adapters, consoleOutputToUtf8(output.value()));
    }
    return adapters;
}

std::vector<protocol::SystemReportAdapter> enrichAdaptersWindows(std::vector<protocol::SystemReportAdapter> adapters,
                                                                 const os::ProcessOptions& options) {
    return enrichAdaptersPreferring(std::move(adapters), readInterfaceTable, [&](auto firstPass) {
        return enrichAdaptersWithPowerShell(std::move(firstPass), options);
    });
}

void collectAdapters(protocol::SystemReport& report) {
    auto interfaces = host::listInterfaces();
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
