#include "sysinfo/collectors.h"

namespace kestrune::sysinfo {

// Not read yet: an error leaves Services null.
platform::Result<std::vector<protocol::SystemReportSvc>> collectServices() {
    return platform::Error{"sysinfo: services not collected"};
}

} // namespace kestrune::sysinfo
