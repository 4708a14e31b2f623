#pragma once

// The package sources of a Linux machine, each read below a root folder so
// tests can point them at a fixture tree.

#include <functional>
#include <vector>

#include "base/result.h"
#include "protocol/types.h"
#include "sysinfo/files_linux.h"
#include "sysinfo/package_list.h"

namespace kestrune::sysinfo {

// dpkg's installed packages, each dated by the time of its file list
// (var/lib/dpkg/info/NAME[:ARCH].list), which dpkg rewrites on every
// install or upgrade. An empty list when there is no dpkg database; an error
// when there is one that cannot be read.
base::Result<std::vector<InstalledPackage>> dpkgPackages(const FsPath& root);

// System-wide Flatpak applications (var/lib/flatpak/app), dated by their
// active deployment.
std::vector<InstalledPackage> flatpakPackages(const FsPath& root);

// Installed Snaps (snap/NAME/current), dated by their current revision.
std::vector<InstalledPackage> snapPackages(const FsPath& root);

// The installed packages of the RPM database, as the agent asks its tool.
using PackageQuery = std::function<base::Result<std::vector<InstalledPackage>>()>;

// Every source in turn (dpkg, RPM, Flatpak, Snap), each name once, the first
// source's entry winning. A source that fails is logged in one line and the
// others still count; an error when no source gave anything.
base::Result<std::vector<protocol::SystemReportApp>> applicationsUnder(const FsPath& root, const PackageQuery& rpm);

} // namespace kestrune::sysinfo
