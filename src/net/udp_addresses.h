#pragma once

// The texts of the check engine's UDP side: peer addresses and the errors of
// lookups (udp_addresses.cpp), the latter worded per system
// (udp_addresses_linux.cpp, udp_addresses_windows.cpp). Socket errors read
// as net/socket_error.h words them for the system (SocketWording::System).

#include <cstdint>
#include <string>

#include "net/ip_address.h"
#include "net/resolver.h"

namespace kestrune::net::udpos {

// The error of a lookup that the limit or a stop cut short.
std::string lookupCutShort(const std::string& host, bool stopped);

// "ip:port" or "[ip]:port", without the zone.
std::string addressText(const IpAddress& address, std::uint16_t port);

// The cause of a failed lookup; one per platform.
std::string lookupErrorText(const NameLookup& failed);

} // namespace kestrune::net::udpos
