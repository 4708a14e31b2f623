#include "sysinfo/collectors.h"

namespace kestrune::sysinfo {

// Services come from the Windows service manager; on Linux the field stays
// null.
platform::Result<std::vector<protocol::SystemReportSvc>> collectServices() {
    return platform::Error{"sysinfo: services: not available on linux"};
}

} // namespace kestrune::sysinfo
