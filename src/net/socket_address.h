#pragma once

// IpAddress to and from the system's socket addresses. sockaddr_in and
// sockaddr_in6 have the same members on Winsock and POSIX; only the headers
// differ. Include only from .cpp files of this folder.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdint>
#include <cstring>
#include <vector>

#include "net/ip_address.h"

namespace kestrune::net {

// The address of an AF_INET or AF_INET6 socket address; the port is dropped.
inline IpAddress fromSockaddr(const sockaddr* address) {
    IpAddress result;
    if (address->sa_family == AF_INET) {
        sockaddr_in v4;
        std::memcpy(&v4, address, sizeof v4);
        result.length = 4;
        std::memcpy(result.bytes.data(), &v4.sin_addr, 4);
    } else {
        sockaddr_in6 v6;
        std::memcpy(&v6, address, sizeof v6);
        result.length = 16;
        std::memcpy(result.bytes.data(), &v6.sin6_addr, 16);
        result.scopeId = v6.sin6_scope_id;
    }
    return result;
}

// The IPv4 and IPv6 addresses of a resolver's list, in its order; `Entry` is
// addrinfo, or ADDRINFOW on Windows.
template <class Entry>
std::vector<IpAddress> addressesOf(const Entry* list) {
    std::vector<IpAddress> addresses;
    for (const Entry* entry = list; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET || entry->ai_family == AF_INET6) {
            addresses.push_back(fromSockaddr(entry->ai_addr));
        }
    }
    return addresses;
}

// Fills `storage` and gives the length to pass with it.
inline socklen_t toSockaddr(const IpAddress& address, std::uint16_t port, sockaddr_storage& storage) {
    storage = {};
    if (address.isV4()) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        std::memcpy(&v4.sin_addr, address.bytes.data(), 4);
        std::memcpy(&storage, &v4, sizeof v4);
        return sizeof v4;
    }
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    std::memcpy(&v6.sin6_addr, address.bytes.data(), 16);
    v6.sin6_scope_id = address.scopeId;
    std::memcpy(&storage, &v6, sizeof v6);
    return sizeof v6;
}

} // namespace kestrune::net
