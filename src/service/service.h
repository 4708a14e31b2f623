#pragma once

// Registration and hosting of the agent as a system service: the Windows
// service control manager on Windows, a systemd unit on Linux.

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/result.h"

namespace kestrune::service {

struct ServiceRegistration {
    std::string name;
    std::string displayName;
    std::string description;
    // Stored with the registration and put into the service's environment.
    std::map<std::string, std::string> environment;
    // Linux: the unit and its environment file are written below this root;
    // tests point it at a scratch directory instead of the machine's own /etc.
    std::string installRoot = "/";
};

// The settings stored with an installed service; nullopt when it is not
// installed.
base::Result<std::optional<std::map<std::string, std::string>>>
installedEnvironment(const ServiceRegistration& registration);

enum class InstallOutcome { installed, updated };

// Registers the service to start at boot (delayed on Windows, with restarts
// after a crash) with this executable and no arguments; the environment is
// stored readable only by the system and administrators, since it holds the
// agent's token. Over an existing registration it updates it in place: the
// binary, the stored environment (replaced whole) and the start settings; a
// running service is stopped for it and started again. On Windows the binary
// is first copied to a folder only administrators can write
// (%ProgramFiles%\Kestrune) unless it runs from there. A failure leaves the
// machine as it was.
base::Result<InstallOutcome> installService(const ServiceRegistration& registration);

// Stops the service when it runs, then removes the registration, its stored
// environment and its event source; "service NAME is not installed" when
// absent.
base::Status uninstallService(const ServiceRegistration& registration);

struct ServiceState {
    bool installed = false;
    bool running = false;
    // What the service manager says ("running", "stopped", "start pending"),
    // empty where it cannot tell.
    std::string state;
    unsigned long processId = 0;
    std::string binaryPath;
};

base::Result<ServiceState> queryService(const ServiceRegistration& registration);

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

} // namespace kestrune::service
