#include "sysinfo/collectors.h"

namespace kestrune::sysinfo {

// Installed applications are read from the Windows registry; on Linux the
// field stays null.
platform::Result<std::vector<protocol::SystemReportApp>> collectApplications() {
    return platform::Error{"sysinfo: applications: not available on linux"};
}

} // namespace kestrune::sysinfo
