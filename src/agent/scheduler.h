#pragma once

#include <functional>
#include <vector>

#include "platform/sync.h"
#include "protocol/types.h"

namespace kestrune::agent {

struct SchedulerOptions {};

// Runs one periodic task per assignment and hands every result, alone in a
// "results" message, to `send`.
class Scheduler {
public:
    using SendFn = std::function<void(protocol::AgentToServerMessage)>;
    Scheduler(platform::Scope agentScope, SendFn send, SchedulerOptions options = {});
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Replaces every running assignment with `assignments`. Returns quickly.
    void onConfig(std::vector<protocol::AgentAssignmentConfig> assignments);

private:
    platform::Scope agentScope_;
    SendFn send_;
};

} // namespace kestrune::agent
