#pragma once

// The operating-system side of net.h: one implementation per target
// (net_linux.cpp, net_windows.cpp). Only net.cpp includes this.

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/net.h"
#include "base/stop.h"

namespace kestrune::platform::netos {

// One resolved socket address, with its IP in text form ("127.0.0.1", "::1",
// "fe80::1%eth0").
struct Endpoint {
    alignas(8) std::array<std::byte, 128> storage{};
    int length = 0;
    bool v6 = false;
    std::string ip;
};

// Addresses for a numeric host (no resolver is asked), or empty when the text
// is not an address literal.
std::vector<Endpoint> numericEndpoints(const std::string& host, int port);

// Asks the system resolver; may block for as long as the resolver takes. The
// error is the resolver's cause alone ("no such host").
base::Result<std::vector<Endpoint>> lookupEndpoints(const std::string& host, int port);

// One connection attempt until `deadline` or `stop`. The error is the cause
// alone: "connect: connection refused", "i/o timeout", "operation was canceled".
base::Result<TcpConnection> connectEndpoint(const Endpoint& endpoint, std::chrono::steady_clock::time_point deadline,
                                      base::StopToken stop);

// Closes a socket handle.
void closeSocket(std::intptr_t handle) noexcept;

inline constexpr const char* kTimeout = "i/o timeout";
inline constexpr const char* kCanceled = "operation was canceled";

} // namespace kestrune::platform::netos
