#pragma once

// A UDP socket connected to one peer, for request/response protocols. Every
// wait ends at its deadline or as soon as the stop token stops, and the socket
// (with everything it holds) is released by the destructor on every path.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/stop.h"
#include "base/sync.h"

namespace kestrune::platform {

class UdpSocket {
public:
    // Resolves `host` (a name or an IPv4/IPv6 literal) and connects a socket to
    // the first address that takes one. A name lookup waits at most
    // `resolveLimit`; literals need no lookup.
    static base::Result<UdpSocket> connect(const std::string& host, std::uint16_t port, base::Clock::duration resolveLimit,
                                     base::StopToken stop);

    UdpSocket(UdpSocket&&) noexcept;
    UdpSocket& operator=(UdpSocket&&) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    ~UdpSocket();

    base::Status send(std::span<const std::uint8_t> datagram);

    struct Received {
        enum class Kind { Datagram, TimedOut, Stopped };
        Kind kind = Kind::TimedOut;
        std::vector<std::uint8_t> data;
    };

    // The next datagram from the peer, or TimedOut once `deadline` has passed,
    // or Stopped when `stop` stops first. Errors the peer's host reports (port
    // unreachable) come back as errors.
    base::Result<Received> receive(base::Clock::time_point deadline, base::StopToken stop);

    // The address the socket is connected to, as "ip:port" or "[ip]:port".
    const std::string& remote() const;

    struct Impl;

private:
    explicit UdpSocket(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// `now + after`, saturating instead of overflowing for very long durations.
base::Clock::time_point deadlineAfter(base::Clock::duration after);

namespace detail {

// Runs a blocking call that takes no stop token (a name lookup) on a thread
// of its own and waits for it until `deadline` or `stop`. False when the call
// did not finish in time: it then ends unobserved, so `work` must own (by
// shared pointer) everything it touches.
bool runWithin(std::function<void()> work, base::Clock::time_point deadline, base::StopToken stop);

} // namespace detail

} // namespace kestrune::platform
