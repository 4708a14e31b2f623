/*
 * Converts installed packages, whichever package manager they came from, into the report's
 * application entries. A first pass counts how often each name occurs, and a second builds the
 * entries, using the counts to decide which names need their architecture.
 */
#include "sysinfo/package_list.h"

#include <cstdio>
#include <map>

namespace kestrune::sysinfo {

std::string packageInstallDate(std::int64_t seconds, const LocalTimeConverter& toLocal) {
    if (seconds <= 0) {
        return {};
    }
    const auto local = toLocal(static_cast<std::time_t>(seconds));
    if (!local) {
        return {};
    }
    char text[32];
    // tm_year counts from 1900 and tm_mon from 0, so 124, 0 and 5 print as "20240105".
    std::snprintf(text, sizeof text, "%04d%02d%02d", local->tm_year + 1900, local->tm_mon + 1, local->tm_mday);
    return text;
}

std::vector<protocol::SystemReportApp> applicationsFromPackages(const std::vector<InstalledPackage>& packages,
                                                                char separator, const LocalTimeConverter& toLocal) {
    // Counting has to finish before any entry is named, or the first of two equal names would go
    // without its suffix.
    std::map<std::string, int> seen;
    for (const auto& package : packages) {
        ++seen[package.name];
    }
    std::vector<protocol::SystemReportApp> apps;
    apps.reserve(packages.size());
    for (const auto& package : packages) {
        protocol::SystemReportApp app;
        app.Name = package.name;
        if (seen[package.name] > 1 && !package.architecture.empty()) {
            app.Name += separator;
            app.Name += package.architecture;
        }
        app.Version = package.version;
        app.Publisher = package.publisher;
        app.InstallDate = packageInstallDate(package.installedAt, toLocal);
        apps.push_back(std::move(app));
    }
    return apps;
}

} // namespace kestrune::sysinfo
