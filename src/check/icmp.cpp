#include "check/routines.h"

namespace kestrune::check {

// Placeholder until the routine lands.
RoutineResult checkICMP(const protocol::AgentAssignmentConfig&, const std::string&, std::stop_token) {
    return platform::Error{"icmp check not available"};
}

} // namespace kestrune::check
