#include "agent/scheduler.h"

namespace kestrune::agent {

// Placeholder until the scheduler lands: assignment lists are accepted and
// nothing runs.
Scheduler::Scheduler(platform::Scope agentScope, SendFn send, SchedulerOptions)
    : agentScope_(std::move(agentScope)), send_(std::move(send)) {}

Scheduler::~Scheduler() = default;

void Scheduler::onConfig(std::vector<protocol::AgentAssignmentConfig>) {}

} // namespace kestrune::agent
