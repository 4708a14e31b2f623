#include "os/process.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace kestrune::os {

bool passedToChildren(std::string_view name) {
    static constexpr std::array<std::string_view, 6> kWithheld{"AGENT_TOKEN", "BACKEND_WS_URL", "AGENT_SNMP_COMMUNITY",
                                                               "HTTP_PROXY",  "HTTPS_PROXY",    "ALL_PROXY"};
    const auto sameIgnoringCase = [&](std::string_view withheld) {
        return name.size() == withheld.size() &&
               std::equal(name.begin(), name.end(), withheld.begin(), [](char a, char b) {
                   return std::toupper(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
               });
    };
    return std::none_of(kWithheld.begin(), kWithheld.end(), sameIgnoringCase);
}

std::string outputLimitError(const std::string& program, std::size_t limit) {
    return program + ": killed after writing more than the output limit of " + std::to_string(limit) + " bytes";
}

base::Result<std::string> runSystemTool(std::string_view name, const std::vector<std::string>& args,
                                        const ProcessOptions& options) {
    auto path = systemToolPath(name);
    if (!path) {
        return base::Error{path.error()};
    }
    return runProcess(*path, args, options);
}

} // namespace kestrune::os
