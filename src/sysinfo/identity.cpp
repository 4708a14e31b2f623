#include "sysinfo/collectors.h"

#include "host/host_info.h"

namespace kestrune::sysinfo {
namespace {

bool endsWithDollar(const std::string& name) { return !name.empty() && name.back() == '$'; }

} // namespace

DomainInfo domainInfoFrom(const std::optional<JoinInformation>& join, const std::optional<std::string>& dnsDomain) {
    DomainInfo info;
    if (join) {
        switch (static_cast<JoinStatus>(join->status)) {
        case JoinStatus::Unjoined:
        case JoinStatus::Workgroup:
            info.workgroup = join->name;
            break;
        case JoinStatus::Domain:
            info.domain = join->name;
            break;
        default:
            break;
        }
    }
    // A domain member keeps the join name even when its DNS domain differs.
    if (dnsDomain && info.domain.empty()) {
        info.domain = *dnsDomain;
    }
    return info;
}

std::string userNameFrom(const EnvironmentLookup& lookup, const std::function<std::string()>& interactiveUser) {
    const std::string user = lookup("USERNAME");
    if (user.empty()) {
        return {};
    }
    // A service runs as the machine account (NAME$); the person at the
    // console is the more useful answer.
    if (endsWithDollar(user)) {
        return interactiveUser();
    }
    const std::string domain = lookup("USERDOMAIN");
    if (domain.empty()) {
        return user;
    }
    if (domain != lookup("COMPUTERNAME")) {
        return domain + "\\" + user;
    }
    return user;
}

std::string interactiveUserFrom(const std::vector<SessionEntry>& sessions,
                                const std::function<std::optional<std::string>(unsigned long)>& queryUser) {
    for (const auto& session : sessions) {
        if (session.state != 0 && session.state != 1) {
            continue;
        }
        const auto user = queryUser(session.sessionId);
        if (!user || user->empty() || endsWithDollar(*user)) {
            continue;
        }
        return *user;
    }
    return {};
}

void collectComputer(protocol::SystemReport& report) {
    const std::string name = getComputerName();
    report.ComputerName = name.empty() ? "unknown" : name;
    // Uptime comes from a host query of its own; when that fails as a whole
    // the uptime stays 0.
    auto summary = host::hostSummary();
    report.Uptime = summary ? summary.value().uptimeSeconds : 0;
    const DomainInfo info = getDomainInfo();
    report.Domain = info.domain;
    report.Workgroup = info.workgroup;
    report.UserName = getUserName();
}

} // namespace kestrune::sysinfo
