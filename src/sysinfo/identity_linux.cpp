#include <cstdlib>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "host/host_info.h"
#include "os/env.h"
#include "sysinfo/identity_linux.h"
#include "sysinfo/resolver_files.h"

namespace kestrune::sysinfo {

DomainInfo domainInfoUnder(const FsPath& root, std::string_view hostName) {
    DomainInfo info;
    if (const std::size_t dot = hostName.find('.'); dot != std::string_view::npos && dot + 1 < hostName.size()) {
        info.domain = std::string(hostName.substr(dot + 1));
        return info;
    }
    if (auto hosts = readWholeFile(underRoot(root, "/etc/hosts"))) {
        info.domain = domainFromHosts(hosts.value(), hostName);
    }
    if (info.domain.empty()) {
        if (auto resolvConf = readWholeFile(underRoot(root, "/etc/resolv.conf"))) {
            info.domain = domainFromResolvConf(resolvConf.value());
        }
    }
    return info;
}

DomainInfo getDomainInfo() { return domainInfoUnder("/", getComputerName()); }

// Remote-desktop sessions do not exist here.
std::string getInteractiveUser() { return {}; }

// The effective user from the password database, which holds also for a
// service started without a login environment; USER when the database has
// no entry (a container's arbitrary uid).
std::string getUserName() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr) {
        return found->pw_name;
    }
    return os::envString("USER", "");
}

std::string getComputerName() {
    auto name = host::hostName();
    return name ? name.value() : std::string();
}

} // namespace kestrune::sysinfo
