#pragma once

// Echo requests through the system's own ICMP service, for a process that may
// not open raw sockets. On Windows that is iphlpapi's IcmpSendEcho2 and
// Icmp6SendEcho2, open to every user; the system builds the ICMP header with
// its own identifier and sequence around the caller's payload and hands back
// the payload each reply echoed. Linux offers no such service here: open()
// fails there (icmp_echo_linux.cpp).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "base/stop.h"
#include "base/sync.h"
#include "engine/engine.h"
#include "net/raw_socket.h"

namespace kestrune::engine {

// The service on the check engine: each request's end is an event the engine
// waits on, so requests in flight hold handles and buffers, never a thread.
// Every call after open() runs on the service's own strand, or before any
// wait was started. It must go before the engine goes.
class SystemEcho {
public:
    virtual ~SystemEcho() = default;

    // Fails with the system's text when the service cannot be opened (the
    // family is not supported, or the system has no such service).
    static base::Result<std::shared_ptr<SystemEcho>> open(engine::Engine& engine, net::IpFamily family);

    // Sends one echo request carrying `payload`; the system waits at most
    // `limit` for its reply. Its end is reported by wait() under `tag`.
    virtual base::Status send(const net::IpAddress& to, std::uint16_t tag, std::span<const std::uint8_t> payload,
                              int hopLimit, std::chrono::milliseconds limit) = 0;

    // Requests sent and not yet reported by wait().
    virtual std::size_t pending() const = 0;

    struct Ended {
        enum class Kind { ended, timeout, stopped };
        Kind state = Kind::timeout;
        std::uint16_t tag = 0;                           // when state is ended
        std::optional<std::vector<std::uint8_t>> echoed; // the payload, when the target answered
    };
    using WaitDone = std::function<void(base::Result<Ended>)>;
    // Reports when one request ends, `deadline` passes or `stop` is
    // requested. A request that ended without an echo reply (unreachable,
    // timed out, TTL expired) is reported with no payload. One wait at a
    // time; `done` runs on the service's strand, never inside this call.
    // Requests still in flight when the object goes are left to end on their
    // own: their buffers live until the system has finished writing into them.
    virtual void wait(base::Clock::time_point deadline, base::StopToken stop, WaitDone done) = 0;
};

} // namespace kestrune::engine
