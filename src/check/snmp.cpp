#include "check/routines.h"

namespace kestrune::check {

// Placeholder until the routine lands.
RoutineResult checkSNMP(const protocol::AgentAssignmentConfig&, const std::string&, std::stop_token) {
    return platform::Error{"snmp check not available"};
}

} // namespace kestrune::check
