#pragma once

// The thin socket layer under the ICMP echo engine: raw ICMP / ICMPv6
// sockets. One interface, one implementation per target
// (raw_socket_linux.cpp, raw_socket_windows.cpp).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/stop.h"
#include "net/ip_address.h"

namespace kestrune::net {

// A raw ICMP (IPv4) or ICMPv6 socket bound to all local addresses. IPv4
// datagrams are received with their IP header, ICMPv6 ones without. Closed
// when the object goes away.
class RawIcmpSocket {
public:
    // Fails with the system's text when the socket cannot be opened (no
    // privilege for raw sockets, family not supported).
    static base::Result<RawIcmpSocket> open(IpFamily family);

    RawIcmpSocket(RawIcmpSocket&& other) noexcept;
    RawIcmpSocket& operator=(RawIcmpSocket&& other) noexcept;
    RawIcmpSocket(const RawIcmpSocket&) = delete;
    RawIcmpSocket& operator=(const RawIcmpSocket&) = delete;
    ~RawIcmpSocket();

    IpFamily family() const { return family_; }

    // Gives the handle up to a new owner (the check engine), which closes it.
    std::intptr_t release() noexcept;

    // Outgoing TTL / hop limit.
    base::Status setHopLimit(int hops);

    // Asks the kernel to pass only echo replies with this identifier, where
    // the system can (Linux); elsewhere a no-op. Every socket sees every ICMP
    // message of the host, so many concurrent runs would otherwise fill each
    // other's receive buffers. Callers still check what they receive.
    base::Status keepOnlyEchoReplies(std::uint16_t identifier);

    // Sends one ICMP message (header and body, no IP header) to `to`.
    base::Status sendTo(const IpAddress& to, std::span<const std::uint8_t> message);

    enum class Wait { data, timeout, stopped };
    struct Received {
        Wait state = Wait::timeout;
        std::size_t size = 0; // bytes stored in the buffer when state is data
    };
    // Waits for one datagram until `deadline` or until `stop` is requested.
    // A datagram larger than the buffer is truncated to it.
    base::Result<Received> receive(std::span<std::uint8_t> buffer, std::chrono::steady_clock::time_point deadline,
                                   base::StopToken stop);

private:
    RawIcmpSocket(std::intptr_t handle, IpFamily family);
    void close() noexcept;

    std::intptr_t handle_;
    IpFamily family_;
};

} // namespace kestrune::net
