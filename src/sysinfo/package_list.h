#pragma once

// What the package managers of a Linux machine (dpkg, RPM, Flatpak, Snap)
// have in common once read: a name, a version, who published it, the
// architecture and when it was installed. They all become application
// entries of the report the same way.

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/types.h"
#include "sysinfo/install_date.h"

namespace kestrune::sysinfo {

struct InstalledPackage {
    std::string name;
    std::string version;
    std::string publisher;
    std::string architecture;
    std::int64_t installedAt = 0; // seconds since 1970 UTC; 0 when unknown
};

// "YYYYMMDD" in local time, the form the uninstall entries of the Windows
// report carry, so one backend column sorts both; empty for 0 or when the
// conversion fails.
std::string packageInstallDate(std::int64_t seconds, const LocalTimeConverter& toLocal = hostLocalTime);

// One entry per package, in order. A name installed for several
// architectures (libc6 for amd64 and i386) would otherwise be listed once,
// since the report keeps the first entry of a name: each of them is named
// with its architecture after `separator` (":" as dpkg writes it, "." as
// RPM does).
std::vector<protocol::SystemReportApp> applicationsFromPackages(const std::vector<InstalledPackage>& packages,
                                                                char separator,
                                                                const LocalTimeConverter& toLocal = hostLocalTime);

} // namespace kestrune::sysinfo
