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
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "base/stop.h"
#include "platform/raw_socket.h"

namespace kestrune::platform {

class SystemEcho {
public:
    // Fails with the system's text when the service cannot be opened (the
    // family is not supported, or the system has no such service).
    static base::Result<SystemEcho> open(IpFamily family);

    SystemEcho(SystemEcho&& other) noexcept;
    SystemEcho& operator=(SystemEcho&& other) noexcept;
    SystemEcho(const SystemEcho&) = delete;
    SystemEcho& operator=(const SystemEcho&) = delete;
    // Requests still in flight are left to end on their own: their buffers
    // live until the system has finished writing into them, so going away
    // never waits for the network.
    ~SystemEcho();

    IpFamily family() const { return family_; }

    // Sends one echo request carrying `payload`; the system waits at most
    // `limit` for its reply. Its end is reported by wait() under `tag`.
    base::Status send(const HostAddress& to, std::uint16_t tag, std::span<const std::uint8_t> payload, int hopLimit,
                      std::chrono::milliseconds limit);

    // Requests sent and not yet reported by wait().
    std::size_t pending() const;

    enum class Wait { ended, timeout, stopped };
    struct Ended {
        Wait state = Wait::timeout;
        std::uint16_t tag = 0;                          // when state is ended
        std::optional<std::vector<std::uint8_t>> echoed; // the payload, when the target answered
    };
    // Waits until one request ends, `deadline` passes or `stop` is requested.
    // A request that ended without an echo reply (unreachable, timed out,
    // TTL expired) is reported with no payload.
    base::Result<Ended> wait(std::chrono::steady_clock::time_point deadline, base::StopToken stop);

private:
    struct State; // the target's own
    SystemEcho(std::unique_ptr<State> state, IpFamily family);

    std::unique_ptr<State> state_;
    IpFamily family_;
};

} // namespace kestrune::platform
