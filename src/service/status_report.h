#pragma once

// What `status` prints: the service manager's view, whether an agent holds
// the one-agent lock, and the running agent's own report from its status
// channel, as text lines or as one JSON object.

#include <optional>
#include <string>

#include "service/service.h"
#include "service/status_channel.h"

namespace kestrune::service {

struct StatusFacts {
    std::string serviceName;
    ServiceState service;
    // The lock holder: nullopt when none runs, 0 when its process is hidden.
    std::optional<unsigned long> agentProcess;
    StatusReading channel;
};

struct StatusOutput {
    std::string text;
    // 0 connected, 1 running but not connected (or its state unreadable),
    // 3 not running.
    int exitCode = 3;
};

StatusOutput statusText(const StatusFacts& facts);
StatusOutput statusJson(const StatusFacts& facts);

} // namespace kestrune::service
