/*
 * Turns a host and port into a list of socket addresses within a time limit, and formats an
 * address as text. resolve first tries the host as a numeric literal on the calling thread, and
 * hands a real name lookup to a detached thread through runWithin, because getaddrinfo cannot be
 * interrupted. The lookup writes into shared state, so a caller that gives up can return while the
 * thread is still working.
 */
#include "platform/udp_socket.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/sync.h"
#include "platform/udp_socket_os.h"

namespace kestrune::platform {

base::Clock::time_point deadlineAfter(base::Clock::duration after) {
    const auto now = base::Clock::now();
    if (after <= base::Clock::duration::zero()) {
        return now;
    }
    // Compares with the room left before the clock's maximum, because adding first could overflow.
    if (after >= base::Clock::time_point::max() - now) {
        return base::Clock::time_point::max();
    }
    return now + after;
}

namespace detail {

bool runWithin(std::function<void()> work, base::Clock::time_point deadline, base::StopToken stop) {
    struct State {
        std::mutex mutex;
        base::StopCondition changed;
        bool done = false;
    };
    auto state = std::make_shared<State>();
    try {
        // The thread holds its own reference to state, so the mutex and condition outlive a caller
        // that has stopped waiting.
        std::thread([state, work = std::move(work)] {
            work();
            std::lock_guard lock(state->mutex);
            state->done = true;
            state->changed.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    std::unique_lock lock(state->mutex);
    state->changed.wait_until(lock, stop, deadline, [&] { return state->done; });
    // Read under the lock after the wait, so work that finishes right at the deadline still counts
    // as done.
    return state->done;
}

} // namespace detail

namespace udpos {
namespace {

struct Lookup {
    int code = EAI_FAIL;
    int savedErrno = 0;
    AddrInfoList list;
};

void lookUp(Lookup& out, const std::string& host, const std::string& service, int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = flags | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    out.code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    // errno belongs to the thread that made the call, so it is copied here before resolve reads it
    // from another thread.
    out.savedErrno = errno;
    out.list.reset(out.code == 0 ? list : nullptr);
}

} // namespace

base::Result<AddrInfoList> resolve(const std::string& host, std::uint16_t port, base::Clock::duration limit,
                             base::StopToken stop) {
    const std::string service = std::to_string(port);
    Lookup literal;
    lookUp(literal, host, service, AI_NUMERICHOST);
    if (literal.code == 0) {
        return std::move(literal.list);
    }
    auto named = std::make_shared<Lookup>();
    const bool finished = detail::runWithin([named, host, service] { lookUp(*named, host, service, 0); },
                                            deadlineAfter(limit), stop);
    // When the wait was cut short, named must not be read, as the lookup may still be writing to
    // it.
    if (!finished) {
        return base::Error{"lookup " + host + ": " + (stop.stop_requested() ? "cancelled" : "timed out")};
    }
    if (named->code != 0) {
        return base::Error{"lookup " + host + ": " + lookupErrorText(named->code, named->savedErrno)};
    }
    return std::move(named->list);
}

std::string addressText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        return std::string("[") + text + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
}

} // namespace udpos
} // namespace kestrune::platform
