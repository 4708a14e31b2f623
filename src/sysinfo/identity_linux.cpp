#include <cstdlib>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "platform/host_info.h"
#include "sysinfo/collectors.h"

namespace kestrune::sysinfo {

// Linux has no join information: a machine is neither in a domain nor in a
// workgroup as far as the report goes.
DomainInfo getDomainInfo() { return {}; }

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
    const char* user = std::getenv("USER");
    return user != nullptr ? user : "";
}

std::string getComputerName() {
    auto name = platform::hostName();
    return name ? name.value() : std::string();
}

} // namespace kestrune::sysinfo
