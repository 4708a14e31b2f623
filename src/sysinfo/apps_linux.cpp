#include "sysinfo/apps_linux.h"

#include "base/log.h"
#include "os/process.h"
#include "sysinfo/app_bundles.h"
#include "sysinfo/apps.h"
#include "sysinfo/collectors.h"
#include "sysinfo/dpkg_status.h"
#include "sysinfo/rpm_query.h"

namespace kestrune::sysinfo {
namespace {

// Only the RPM tool reads its database safely: the file format changed
// between releases (Berkeley DB, then SQLite) and is written under locks.
constexpr const char* kRpmTool = "/usr/bin/rpm";

std::int64_t dpkgListTime(const FsPath& info, const DpkgPackage& package) {
    // Packages that can be installed for several architectures at once keep
    // their file list under the qualified name.
    if (!package.architecture.empty()) {
        if (auto time = entryModificationTime(info / (package.name + ":" + package.architecture + ".list"))) {
            return *time;
        }
    }
    return entryModificationTime(info / (package.name + ".list")).value_or(0);
}

base::Result<std::vector<InstalledPackage>> rpmPackages() {
    if (!entryExists(kRpmTool)) {
        return std::vector<InstalledPackage>{};
    }
    auto output = os::runProcess(kRpmTool, rpmQueryArgs());
    if (!output) {
        return base::Error{"rpm: " + output.error()};
    }
    return parseRpmQuery(output.value());
}

// The first file of `names` in `dir` that can be read.
std::string firstReadable(const FsPath& dir, const std::vector<std::string>& names) {
    for (const auto& name : names) {
        if (auto text = readWholeFile(dir / name)) {
            return std::move(text.value());
        }
    }
    return {};
}

} // namespace

base::Result<std::vector<InstalledPackage>> dpkgPackages(const FsPath& root) {
    const FsPath status = underRoot(root, "/var/lib/dpkg/status");
    if (!entryExists(status)) {
        return std::vector<InstalledPackage>{};
    }
    auto text = readWholeFile(status);
    if (!text) {
        return base::Error{text.error()};
    }
    const FsPath info = underRoot(root, "/var/lib/dpkg/info");
    std::vector<InstalledPackage> packages;
    for (auto& package : parseDpkgStatus(text.value())) {
        InstalledPackage installed;
        installed.installedAt = dpkgListTime(info, package);
        installed.name = std::move(package.name);
        installed.version = std::move(package.version);
        installed.publisher = std::move(package.maintainer);
        installed.architecture = std::move(package.architecture);
        packages.push_back(std::move(installed));
    }
    return packages;
}

std::vector<InstalledPackage> flatpakPackages(const FsPath& root) {
    std::vector<InstalledPackage> packages;
    const FsPath apps = underRoot(root, "/var/lib/flatpak/app");
    for (const auto& id : directoryNames(apps)) {
        // current -> ARCH/BRANCH, and there active -> the deployed commit.
        auto branch = linkTargetUnderRoot(root, apps / id / "current");
        if (!branch) {
            continue;
        }
        const FsPath active = *branch / "active";
        if (!entryExists(active)) {
            continue;
        }
        const FsPath share = active / "files" / "share";
        std::string xml = firstReadable(share / "metainfo", {id + ".metainfo.xml", id + ".appdata.xml"});
        if (xml.empty()) {
            xml = firstReadable(share / "appdata", {id + ".appdata.xml", id + ".metainfo.xml"});
        }
        const BundleInfo bundle = parseAppStream(xml);
        InstalledPackage package;
        package.name = id;
        package.version = bundle.version;
        package.publisher = bundle.publisher;
        package.architecture = branch->parent_path().filename().string();
        package.installedAt = entryModificationTime(active).value_or(0);
        packages.push_back(std::move(package));
    }
    return packages;
}

std::vector<InstalledPackage> snapPackages(const FsPath& root) {
    std::vector<InstalledPackage> packages;
    const FsPath snaps = underRoot(root, "/snap");
    for (const auto& name : directoryNames(snaps)) {
        const FsPath current = snaps / name / "current";
        if (!isSymlink(current)) {
            continue; // /snap/bin and other folders that are not snaps
        }
        auto yaml = readWholeFile(current / "meta" / "snap.yaml");
        if (!yaml) {
            continue; // not mounted: snapd is not running
        }
        InstalledPackage package;
        package.name = name;
        package.version = parseSnapYaml(yaml.value()).version;
        package.installedAt = entryModificationTime(current).value_or(0);
        packages.push_back(std::move(package));
    }
    return packages;
}

namespace {

base::Result<std::vector<protocol::SystemReportApp>>
asApplications(const base::Result<std::vector<InstalledPackage>>& packages, char separator) {
    if (!packages) {
        return base::Error{packages.error()};
    }
    return applicationsFromPackages(packages.value(), separator);
}

} // namespace

base::Result<std::vector<protocol::SystemReportApp>> applicationsUnder(const FsPath& root, const PackageQuery& rpm) {
    // A name installed for two architectures is qualified the way its own
    // tool writes it; Flatpak and Snap names are unique on their own.
    const std::vector<base::Result<std::vector<protocol::SystemReportApp>>> sources = {
        asApplications(dpkgPackages(root), ':'),
        asApplications(rpm(), '.'),
        applicationsFromPackages(flatpakPackages(root), ':'),
        applicationsFromPackages(snapPackages(root), ':'),
    };
    std::vector<std::vector<protocol::SystemReportApp>> lists;
    for (const auto& source : sources) {
        if (!source) {
            base::logLine("sysinfo: applications: " + source.error());
            continue;
        }
        lists.push_back(source.value());
    }
    // Nothing installed travels as an error, like a failed read: the report
    // writes both as null.
    auto merged = mergeApplications(lists);
    if (!merged) {
        return base::Error{"sysinfo: no applications recorded"};
    }
    return std::move(*merged);
}

base::Result<std::vector<protocol::SystemReportApp>> readApplications() { return applicationsUnder("/", rpmPackages); }

} // namespace kestrune::sysinfo
