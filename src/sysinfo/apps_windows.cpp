#include "sysinfo/collectors.h"

namespace kestrune::sysinfo {

// Not read yet: an error leaves Applications null.
platform::Result<std::vector<protocol::SystemReportApp>> collectApplications() {
    return platform::Error{"sysinfo: applications not collected"};
}

} // namespace kestrune::sysinfo
