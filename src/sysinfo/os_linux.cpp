#include "sysinfo/os_linux.h"

#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>

#include "host/host_info.h"
#include "base/log.h"
#include "sysinfo/collectors.h"
#include "sysinfo/os_release.h"

namespace kestrune::sysinfo {
namespace {

// The root file system is made when the system is installed, so the birth
// time of its top folder is the installation time. Not every file system
// keeps one.
std::int64_t rootBirthTime() {
    struct statx info {};
    if (::statx(AT_FDCWD, "/", AT_SYMLINK_NOFOLLOW, STATX_BTIME, &info) != 0 || (info.stx_mask & STATX_BTIME) == 0) {
        return 0;
    }
    return static_cast<std::int64_t>(info.stx_btime.tv_sec);
}

} // namespace

base::Result<std::string> osNameUnder(const FsPath& root) {
    auto text = readWholeFile(underRoot(root, "/etc/os-release"));
    if (!text && !entryExists(underRoot(root, "/etc/os-release"))) {
        text = readWholeFile(underRoot(root, "/usr/lib/os-release"));
    }
    if (!text) {
        return base::Error{text.error()};
    }
    std::string name = osDisplayName(parseOsRelease(text.value()));
    if (name.empty()) {
        return base::Error{"os-release names no system"};
    }
    return name;
}

std::string osInstallDateText(std::int64_t seconds, const LocalTimeConverter& toLocal) {
    if (seconds <= 0) {
        return {};
    }
    const auto local = toLocal(static_cast<std::time_t>(seconds));
    if (!local) {
        return {};
    }
    char text[32];
    std::snprintf(text, sizeof text, "%02d.%02d.%04d", local->tm_mday, local->tm_mon + 1, local->tm_year + 1900);
    return text;
}

// The kernel release stands as the version, as the hello's runtime reports
// it; product id and key are Windows licensing values and stay empty.
void collectOS(protocol::SystemReport& report) {
    protocol::SystemReportOS os;
    os.Arch = host::agentArch();
    if (auto summary = host::hostSummary()) {
        os.Name = summary->osFamily;
        os.Version = summary->platformVersion;
    }
    if (auto name = osNameUnder("/")) {
        os.Name = std::move(name.value());
    } else {
        base::logLine("sysinfo: operating system name: " + name.error());
    }
    os.InstallDate = osInstallDateText(rootBirthTime());
    report.OS = std::move(os);
}

} // namespace kestrune::sysinfo
