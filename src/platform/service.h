#pragma once

// Registration and hosting of the agent as a system service: the Windows
// service control manager on Windows, a systemd unit on Linux.

#include <functional>
#include <map>
#include <string>

#include "base/result.h"

namespace kestrune::platform {

struct ServiceRegistration {
    std::string name;
    std::string displayName;
    std::string description;
    // Stored with the registration and put into the service's environment.
    std::map<std::string, std::string> environment;
};

// Registers the service to start at boot with this executable (no arguments).
// The stored environment is written first, so a repeated install replaces it
// and then fails with "service NAME already exists". The store is readable
// only by the system and administrators: it holds the agent's token.
base::Status installService(const ServiceRegistration& registration);

// Removes the registration; "service NAME is not installed" when absent.
base::Status uninstallService(const ServiceRegistration& registration);

// Runs `start`, waits for the stop request (the service control manager's
// stop or shutdown control; Ctrl+C / Ctrl+Break or SIGINT / SIGTERM when
// started from a console), runs `stop` and returns. `start` must return at
// once; `stop` may take a second or two (the manager sees the service
// stopping meanwhile) so that the agent can say goodbye.
base::Status runService(const ServiceRegistration& registration, const std::function<void()>& start,
                  const std::function<void()>& stop);

// As runService from a console, never as a service: runs `start`, waits for
// Ctrl+C / Ctrl+Break or SIGINT / SIGTERM, runs `stop` and returns.
base::Status runInForeground(const std::function<void()>& start, const std::function<void()>& stop);

// Ends the process at once with `code`, without running static destructors
// while agent threads may still be working.
[[noreturn]] void exitProcess(int code);

} // namespace kestrune::platform
