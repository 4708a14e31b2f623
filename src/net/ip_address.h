#pragma once

// The one IP address type of the agent: interface addresses in the
// inventory, ICMP targets, dial and UDP peers. Pure data; conversions to and
// from socket addresses live in socket_address.h.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::net {

enum class IpFamily { v4, v6 };

struct IpAddress {
    std::array<std::uint8_t, 16> bytes{}; // IPv4 uses the first four
    std::uint8_t length = 0;              // 4 or 16
    std::uint32_t scopeId = 0;            // IPv6 zone (link-local addresses), 0 for none

    static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
    static IpAddress v6(const std::array<std::uint8_t, 16>& b);
    // Dotted IPv4 or the canonical short IPv6 form (RFC 5952); a parse of the
    // same texts for fixtures. Parsing gives nullopt on anything else, zones
    // included: parseAddressLiteral (resolver.h) reads those with the system.
    static std::optional<IpAddress> parse(std::string_view text);
    // The forms parse reads, with "%zone" (the zone's number) after a zoned
    // IPv6 address.
    std::string text() const;

    IpFamily family() const { return length == 4 ? IpFamily::v4 : IpFamily::v6; }
    bool isV4() const { return length == 4; }
    // The IPv4 form of a 4-byte address or of ::ffff:a.b.c.d.
    std::optional<IpAddress> toV4() const;
    bool isLoopback() const;    // 127.0.0.0/8, ::1, ::ffff:127.0.0.0/104
    bool isUnspecified() const; // 0.0.0.0 or ::
    bool operator==(const IpAddress&) const = default;
};

} // namespace kestrune::net
