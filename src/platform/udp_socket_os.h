#pragma once

// The system side shared by udp_socket_linux.cpp and udp_socket_windows.cpp:
// name resolution and address texts, which only differ in their headers and
// in how the resolver's error codes read.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <memory>
#include <string>

#include "base/result.h"
#include "base/stop.h"
#include "base/sync.h"

namespace kestrune::platform::udpos {

struct AddrInfoDeleter {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Addresses for `host`: literals at once, names through the system resolver
// for at most `limit` (the lookup then finishes unobserved).
base::Result<AddrInfoList> resolve(const std::string& host, std::uint16_t port, base::Clock::duration limit,
                             base::StopToken stop);

// "ip:port" or "[ip]:port".
std::string addressText(const sockaddr* address);

// The text of a getaddrinfo failure; one per platform.
std::string lookupErrorText(int code, int savedErrno);

} // namespace kestrune::platform::udpos
