#pragma once

// The reply buffers of the Windows echo calls (IcmpSendEcho2 and
// Icmp6SendEcho2, after Icmp(6)ParseReplies), read as bytes: the layouts
// are those of 64-bit Windows, written out here so that the reading builds
// and is tested on every system.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "net/raw_socket.h"

namespace kestrune::engine {

// The status of a reply that answers the request (IP_SUCCESS).
inline constexpr std::uint32_t kEchoSucceeded = 0;

// ICMP_ECHO_REPLY: the echoed data lies where `data` points, normally just
// behind the reply in the same buffer.
struct EchoReplyV4 {
    std::uint32_t address;
    std::uint32_t status;
    std::uint32_t roundTripTime;
    std::uint16_t dataSize;
    std::uint16_t reserved;
    const void* data;
    struct {
        std::uint8_t ttl;
        std::uint8_t tos;
        std::uint8_t flags;
        std::uint8_t optionsSize;
        const void* optionsData;
    } options;
};
static_assert(sizeof(void*) != 8 || sizeof(EchoReplyV4) == 40);

// MinGW's headers lack the IPv6 reply, and lay out its address without the
// packing Windows gives it: the layout here is the system's.
#pragma pack(push, 1)
struct Ipv6AddressEx {
    std::uint16_t port;
    std::uint32_t flowInfo;
    std::uint16_t address[8];
    std::uint32_t scopeId;
};
#pragma pack(pop)
struct Icmpv6EchoReply {
    Ipv6AddressEx address;
    std::uint32_t status;
    std::uint32_t roundTripTime;
    // The echoed data follows in the buffer.
};
static_assert(sizeof(Ipv6AddressEx) == 26 && sizeof(Icmpv6EchoReply) == 36);

// The payload a finished request's reply buffer holds when the target
// answered: status kEchoSucceeded and, for IPv4, data that lies inside the
// buffer. IPv6 replies carry no data size; their data is taken as long as
// the request's. Anything else gives nothing.
std::optional<std::vector<std::uint8_t>> echoedPayload(net::IpFamily family, std::span<const std::byte> buffer,
                                                       std::size_t requestSize);

} // namespace kestrune::engine
