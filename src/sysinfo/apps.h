#pragma once

#include <optional>
#include <vector>

#include "protocol/types.h"

namespace kestrune::sysinfo {

// The entries of every uninstall source, in source order, each display name
// once: an entry without a name, or whose name (compared exactly) an earlier
// entry already took, is dropped. Absent when no entry qualifies.
std::optional<std::vector<protocol::SystemReportApp>>
mergeApplications(const std::vector<std::vector<protocol::SystemReportApp>>& sources);

} // namespace kestrune::sysinfo
