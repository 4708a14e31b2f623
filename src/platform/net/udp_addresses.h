#pragma once

// The UDP side of the check engine's system layer: name resolution and
// address texts (udp_addresses.cpp), and error texts, which read differently
// per system (udp_addresses_linux.cpp, udp_addresses_windows.cpp).

#ifndef _WIN32
#include <arpa/inet.h>
#endif

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/net/addr_info.h"

namespace kestrune::platform::udpos {

using AddrInfoList = net::AddrInfoList<addrinfo>;

// Addresses for a literal `host` without asking any resolver; nullopt when
// the text is not an address.
std::optional<AddrInfoList> literalAddresses(const std::string& host, std::uint16_t port);

// Asks the system resolver and waits as long as it takes. Errors read
// "lookup NAME: cause".
base::Result<AddrInfoList> lookUpName(const std::string& host, std::uint16_t port);

// The error of a lookup that the limit or a stop cut short.
std::string lookupCutShort(const std::string& host, bool stopped);

// The text of a socket error code; one per platform.
std::string socketErrorText(int code);

// "ip:port" or "[ip]:port".
std::string addressText(const sockaddr* address);

// The text of a getaddrinfo failure; one per platform.
std::string lookupErrorText(int code, int savedErrno);

} // namespace kestrune::platform::udpos
