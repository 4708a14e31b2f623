#include "sysinfo/adapters.h"
#include "sysinfo/collectors.h"

namespace kestrune::sysinfo {

// Linux has no Get-NetAdapter: the live interfaces are listed as they are and
// none is marked physical.
void collectAdapters(protocol::SystemReport& report) {
    auto interfaces = platform::listInterfaces();
    if (!interfaces) {
        return;
    }
    auto adapters = adaptersFromInterfaces(interfaces.value());
    // No adapter at all is written as null, like a failed interface list.
    if (!adapters.empty()) {
        report.Adapters = std::move(adapters);
    }
}

} // namespace kestrune::sysinfo
