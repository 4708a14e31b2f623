#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "agent/scheduler.h"
#include "agent/settings.h"
#include "base/result.h"
#include "base/sync.h"
#include "scan/scanner.h"
#include "session/client.h"

namespace kestrune::agent {

// Everything the program builds, with the options tests shorten. What the
// settings decide (see Settings) is taken from the settings, not from here.
struct ProgramOptions {
    session::ClientOptions client;
    SchedulerOptions scheduler;
    std::optional<scan::ScanConfig> scan; // DefaultScanConfig() when empty
};

// The agent as the service host drives it: Start on the host's thread, Stop
// from the stop control, run in the foreground.
class program {
public:
    explicit program(Settings settings, ProgramOptions options = {});
    program(const program&) = delete;
    program& operator=(const program&) = delete;

    // Starts run on a thread of its own and returns at once. A run that
    // cannot start (no token) logs why and ends the process with status 1.
    void Start();
    // Cancels the agent scope and stops the session client; waits for nothing.
    void Stop();
    // Waits up to `limit` for run to return after Stop: by then the session
    // has said goodbye to the backend and no check is in flight. False when
    // the limit passed first.
    bool awaitStopped(std::chrono::milliseconds limit);
    // Builds the agent and serves the session until the agent scope is
    // cancelled or the client is stopped. Fails only without a token.
    base::Status run();

private:
    const Settings settings_;
    const ProgramOptions options_;
    std::mutex mu_;
    session::Client* client_ = nullptr; // guarded by mu_
    std::optional<base::Scope> cancel_; // guarded by mu_
    bool stopped_ = false;              // guarded by mu_
    std::condition_variable stoppedCv_;
};

} // namespace kestrune::agent
