#include "platform/host_info.h"
#include "sysinfo/collectors.h"

namespace kestrune::sysinfo {

// The family and the kernel release; installation date, product id and key
// are Windows registry values and stay empty.
void collectOS(protocol::SystemReport& report) {
    protocol::SystemReportOS os;
    os.Arch = platform::agentArch();
    if (auto summary = platform::hostSummary()) {
        os.Name = summary->osFamily;
        os.Version = summary->platformVersion;
    }
    report.OS = std::move(os);
}

} // namespace kestrune::sysinfo
