#pragma once

// Address conversions shared by both socket layers. sockaddr_in and
// sockaddr_in6 have the same members on Winsock and POSIX; only the headers
// differ. Include only from raw_socket_<target>.cpp.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>
#include <string>

#include "platform/net/raw_socket.h"

namespace kestrune::platform {

inline HostAddress fromSockaddr(const sockaddr* address) {
    HostAddress result;
    if (address->sa_family == AF_INET) {
        sockaddr_in v4;
        std::memcpy(&v4, address, sizeof v4);
        result.family = IpFamily::v4;
        std::memcpy(result.bytes.data(), &v4.sin_addr, 4);
    } else {
        sockaddr_in6 v6;
        std::memcpy(&v6, address, sizeof v6);
        result.family = IpFamily::v6;
        std::memcpy(result.bytes.data(), &v6.sin6_addr, 16);
        result.scopeId = v6.sin6_scope_id;
    }
    return result;
}

// Fills `storage` and gives the length to pass with it.
inline socklen_t toSockaddr(const HostAddress& address, sockaddr_storage& storage) {
    storage = {};
    if (address.family == IpFamily::v4) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        std::memcpy(&v4.sin_addr, address.bytes.data(), 4);
        std::memcpy(&storage, &v4, sizeof v4);
        return sizeof v4;
    }
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    std::memcpy(&v6.sin6_addr, address.bytes.data(), 16);
    v6.sin6_scope_id = address.scopeId;
    std::memcpy(&storage, &v6, sizeof v6);
    return sizeof v6;
}

inline std::string formatAddress(const HostAddress& address) {
    char text[INET6_ADDRSTRLEN] = {};
    const int family = address.family == IpFamily::v4 ? AF_INET : AF_INET6;
    if (::inet_ntop(family, address.bytes.data(), text, sizeof text) == nullptr) {
        return {};
    }
    std::string result = text;
    if (address.family == IpFamily::v6 && address.scopeId != 0) {
        result += "%" + std::to_string(address.scopeId);
    }
    return result;
}

} // namespace kestrune::platform
