#pragma once

// The collectors CollectSystemReport runs, one area per file
// (os_*.cpp, cpu_*.cpp, memory_*.cpp, disks_*.cpp, adapters_*.cpp,
// apps_*.cpp, services_*.cpp, devices_*.cpp, identity_*.cpp). Every one has
// the same shape, `void collectX(protocol::SystemReport&)`, and fills only
// its own fields. None of them reports a failure through the report: each
// leaves its fields at the fallback value. The Linux readers take the root of the tree they read
// (the *_linux.h headers), so tests point them at fixture trees.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "protocol/types.h"

namespace kestrune::sysinfo {

// Step 1: ComputerName, Uptime, Domain, Workgroup, UserName.
void collectComputer(protocol::SystemReport& report);
// Step 2: OS.
void collectOS(protocol::SystemReport& report);
// Step 3: CPU.
void collectCPU(protocol::SystemReport& report);
// Step 4: RAM.
void collectRAM(protocol::SystemReport& report);
// Step 5: Disks.
void collectDisks(protocol::SystemReport& report);
// Step 6: Adapters.
void collectAdapters(protocol::SystemReport& report);
// Steps 7 to 10: values stored unchanged.
void collectMotherboard(protocol::SystemReport& report);
void collectGraphics(protocol::SystemReport& report);
void collectSoundCards(protocol::SystemReport& report);
void collectPhysicalDisks(protocol::SystemReport& report);
// Steps 11 and 12: the list is stored only when its read has no error.
void collectApplications(protocol::SystemReport& report);
void collectServices(protocol::SystemReport& report);

using Collector = void (*)(protocol::SystemReport& report);
// Every collector, in the order the report is built.
inline constexpr Collector kCollectors[] = {
    collectComputer,    collectOS,       collectCPU,        collectRAM,           collectDisks,        collectAdapters,
    collectMotherboard, collectGraphics, collectSoundCards, collectPhysicalDisks, collectApplications, collectServices,
};

// The platform's readers behind the last two steps; an error (or, where an
// empty list would read as a failure on the wire, "nothing listed") leaves
// the report's list absent.
base::Result<std::vector<protocol::SystemReportApp>> readApplications();
base::Result<std::vector<protocol::SystemReportSvc>> readServices();

// ---- Identity ----

// The physical DNS host name on Windows, the host name on Linux; empty when
// unavailable.
std::string getComputerName();

struct DomainInfo {
    std::string domain;
    std::string workgroup;
};
DomainInfo getDomainInfo();
std::string getUserName();
std::string getInteractiveUser();

// Join status as NetGetJoinInformation reports it.
enum class JoinStatus { Unknown = 0, Unjoined = 1, Workgroup = 2, Domain = 3 };
struct JoinInformation {
    std::string name;
    int status = 0;
};
// Join information when the call succeeded with a name; the DNS domain when
// the system gave one (possibly empty text).
DomainInfo domainInfoFrom(const std::optional<JoinInformation>& join, const std::optional<std::string>& dnsDomain);

// Variables read through `lookup`: USERNAME, USERDOMAIN, COMPUTERNAME; unset
// reads as empty. `interactiveUser` is asked only for a machine account.
using EnvironmentLookup = std::function<std::string(std::string_view name)>;
std::string userNameFrom(const EnvironmentLookup& lookup, const std::function<std::string()>& interactiveUser);

// A remote-desktop session as the session list delivers it.
struct SessionEntry {
    unsigned long sessionId = 0;
    unsigned long state = 0; // 0 active, 1 connected, others passed over
};
// The first eligible session's user that is neither empty nor a machine
// account; `queryUser` gives nullopt when the query for a session fails.
std::string interactiveUserFrom(const std::vector<SessionEntry>& sessions,
                                const std::function<std::optional<std::string>(unsigned long)>& queryUser);

} // namespace kestrune::sysinfo
