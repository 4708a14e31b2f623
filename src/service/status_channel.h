#pragma once

// The running agent's state for `status`, on a local channel only
// administrators may open: on Linux a Unix socket beside the instance lock's
// abstract name whose peers must be root (checked on their credentials), on
// Windows a named pipe whose access list admits SYSTEM and Administrators
// only. The state names the backend and the last error, which an ordinary
// user has no business reading.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace kestrune::service {

// Serves report() to every administrator that connects, one at a time, on a
// thread of its own, until it is destroyed.
class StatusChannel {
public:
    using Report = std::function<std::string()>;

    static base::Result<StatusChannel> open(const std::string& instanceName, Report report);

    StatusChannel(StatusChannel&&) noexcept;
    StatusChannel& operator=(StatusChannel&&) noexcept;
    ~StatusChannel();

    struct Serving;

private:
    explicit StatusChannel(std::unique_ptr<Serving> serving);
    std::unique_ptr<Serving> serving_;
};

enum class StatusAnswer { answered, notServing, refused };

struct StatusReading {
    StatusAnswer answer = StatusAnswer::notServing;
    std::string report;  // with answered
    std::string failure; // why, with notServing or refused
};

// Asks the agent of `instanceName` for its report, waiting at most `limit`.
StatusReading readAgentStatus(const std::string& instanceName,
                              std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

} // namespace kestrune::service
