#pragma once

// One agent per host: the service and a foreground run beside it would
// connect with the same identity and run every check twice.

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace kestrune::service {

// Held while the agent runs; the system releases it when the process ends,
// however it ends.
class InstanceLock {
public:
    // Fails with a text that names the agent already running ("another agent
    // is running on this host: ...").
    static base::Result<InstanceLock> acquire(const std::string& serviceName);

    InstanceLock(InstanceLock&&) noexcept;
    InstanceLock& operator=(InstanceLock&&) noexcept;
    ~InstanceLock();

    struct Held;

private:
    explicit InstanceLock(std::unique_ptr<Held> held);
    std::unique_ptr<Held> held_;
};

// The agent holding the lock: nullopt when none runs, its process id, or 0
// when one runs whose process this user cannot tell.
std::optional<unsigned long> runningAgent(const std::string& serviceName);

} // namespace kestrune::service
