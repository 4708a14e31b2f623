#include "platform/icmp_echo.h"

// Linux has no echo service of its own here: the echo engine uses raw sockets
// only, and open() says so.

namespace kestrune::platform {

struct SystemEcho::State {};

base::Result<SystemEcho> SystemEcho::open(IpFamily) {
    return base::Error{"icmp handle: no system echo service on this system"};
}

SystemEcho::SystemEcho(std::unique_ptr<State> state, IpFamily family) : state_(std::move(state)), family_(family) {}
SystemEcho::SystemEcho(SystemEcho&& other) noexcept = default;
SystemEcho& SystemEcho::operator=(SystemEcho&& other) noexcept = default;
SystemEcho::~SystemEcho() = default;

std::size_t SystemEcho::pending() const { return 0; }

base::Status SystemEcho::send(const HostAddress&, std::uint16_t, std::span<const std::uint8_t>, int,
                              std::chrono::milliseconds) {
    return base::Error{"icmp handle: no system echo service on this system"};
}

base::Result<SystemEcho::Ended> SystemEcho::wait(std::chrono::steady_clock::time_point, base::StopToken) {
    return base::Error{"icmp handle: no system echo service on this system"};
}

} // namespace kestrune::platform
