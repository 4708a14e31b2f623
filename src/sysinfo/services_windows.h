#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>

#include "base/result.h"
#include "protocol/types.h"

namespace kestrune::sysinfo {

struct ServiceConfig {
    std::string startupType;
    std::string binaryPath;
    std::string startName;
};

// The start type (as text), binary path and account of one service; all
// empty when the service cannot be opened or its configuration read.
ServiceConfig queryServiceConfig(SC_HANDLE hMgr, const std::string& serviceName);

using ServiceConfigReader = std::function<ServiceConfig(SC_HANDLE hMgr, const std::string& serviceName)>;

// The outcome of one listing. `services` is absent whenever `error` is set,
// and also without an error when the manager reports nothing to list or a
// fault stopped the listing (which is then logged).
struct ServiceListing {
    std::optional<std::vector<protocol::SystemReportSvc>> services;
    std::optional<base::Error> error;
};

// Every Win32 service (drivers left out) in the service manager's order,
// with its configuration from `readConfig`.
ServiceListing listServices(const ServiceConfigReader& readConfig = queryServiceConfig);

} // namespace kestrune::sysinfo
