#include "platform/resolver.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace kestrune::platform {

base::Result<std::string> reverseLookup(const std::string& ip, std::chrono::milliseconds limit, base::StopToken stop) {
    // The system resolver cannot be interrupted, so the lookup runs on a
    // thread of its own that shares only this state with the caller; when the
    // caller gives up, the thread finishes later and nothing it touches has
    // gone away.
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<base::Result<std::string>> result;
    };
    auto shared = std::make_shared<Shared>();
    if (stop.stop_requested()) {
        return base::Error{"lookup " + ip + ": canceled"};
    }
    try {
        std::thread([shared, ip] {
            base::Result<std::string> result = base::Error{"lookup " + ip + ": failed"};
            try {
                result = reverseLookupBlocking(ip);
            } catch (const std::exception& e) {
                result = base::Error{"lookup " + ip + ": " + e.what()};
            }
            {
                std::lock_guard lock(shared->mutex);
                shared->result.emplace(std::move(result));
            }
            shared->done.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        return base::Error{"lookup " + ip + ": " + e.what()};
    }

    // Registered before the lock is taken and so destroyed after it is let
    // go: the callback takes the lock itself, and it runs right here when the
    // stop has already come, or on the stopping thread, which this one's
    // unregistering then waits for.
    base::StopCallback wake(stop, [&shared] {
        std::lock_guard inner(shared->mutex);
        shared->done.notify_all();
    });
    std::unique_lock lock(shared->mutex);
    const bool finished = shared->done.wait_for(
        lock, limit, [&] { return shared->result.has_value() || stop.stop_requested(); });
    if (shared->result.has_value()) {
        return std::move(*shared->result);
    }
    if (!finished) {
        return base::Error{"lookup " + ip + ": timed out"};
    }
    return base::Error{"lookup " + ip + ": canceled"};
}

} // namespace kestrune::platform
