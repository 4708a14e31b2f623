#include "sysinfo/apps.h"

#include <set>
#include <string>

namespace kestrune::sysinfo {

std::optional<std::vector<protocol::SystemReportApp>>
mergeApplications(const std::vector<std::vector<protocol::SystemReportApp>>& sources) {
    std::set<std::string> taken;
    std::optional<std::vector<protocol::SystemReportApp>> list;
    for (const auto& source : sources) {
        for (const auto& app : source) {
            if (app.Name.empty() || !taken.insert(app.Name).second) {
                continue;
            }
            if (!list) {
                list.emplace();
            }
            list->push_back(app);
        }
    }
    return list;
}

} // namespace kestrune::sysinfo
