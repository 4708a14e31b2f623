#pragma once

// The reply buffers of IcmpSendEcho2 / Icmp6SendEcho2 as this agent reads
// them, exposed for tests. Windows only.

#include <windows.h>

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "net/raw_socket.h"

namespace kestrune::engine {

// MinGW's headers lack the IPv6 reply, and lay out its address without the
// packing Windows gives it: the layout here is the system's.
#pragma pack(push, 1)
struct Ipv6AddressEx {
    USHORT port;
    ULONG flowInfo;
    USHORT address[8];
    ULONG scopeId;
};
#pragma pack(pop)
struct Icmpv6EchoReply {
    Ipv6AddressEx address;
    ULONG status;
    unsigned int roundTripTime;
    // The echoed data follows in the buffer.
};
static_assert(sizeof(Ipv6AddressEx) == 26 && sizeof(Icmpv6EchoReply) == 36);

// The payload a finished request's reply buffer holds (after
// Icmp(6)ParseReplies has run over it) when the target answered: status
// IP_SUCCESS and, for IPv4, data that lies inside the buffer. IPv6 replies
// carry no data size; their data is taken as long as the request's.
// Anything else gives nothing.
std::optional<std::vector<std::uint8_t>> echoedPayload(net::IpFamily family, std::span<const std::byte> buffer,
                                                       std::size_t requestSize);

} // namespace kestrune::engine
