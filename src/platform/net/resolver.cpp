#include "platform/net/resolver.h"

#include "base/deadline_call.h"

namespace kestrune::platform {

base::Result<std::string> reverseLookup(const std::string& ip, std::chrono::milliseconds limit, base::StopToken stop) {
    // The system resolver cannot be interrupted: a lookup the caller gives up
    // on finishes on its own thread and its answer is dropped.
    auto lookup = base::callWithin([ip] { return reverseLookupBlocking(ip); }, base::deadlineAfter(limit), stop);
    switch (lookup.end()) {
    case base::CallEnd::Returned:
        return std::move(lookup).value();
    case base::CallEnd::Threw:
    case base::CallEnd::NotStarted:
        return base::Error{"lookup " + ip + ": " + lookup.failure()};
    case base::CallEnd::TimedOut:
        return base::Error{"lookup " + ip + ": timed out"};
    case base::CallEnd::Stopped:
        break;
    }
    return base::Error{"lookup " + ip + ": canceled"};
}

} // namespace kestrune::platform
