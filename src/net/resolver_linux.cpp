/*
 * Answers name and address lookups with getaddrinfo and getnameinfo, and words their failures.
 * Each call blocks its thread until the resolver returns.
 */
#include "net/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "net/addr_info.h"
#include "net/socket_address.h"

namespace kestrune::net {

// getaddrinfo for addresses alone: one entry per address, whatever the
// socket type, and only IPv4 and IPv6 ones.
NameLookup systemLookup(const std::string& host, bool literalOnly) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = literalOnly ? AI_NUMERICHOST : 0;
    addrinfo* list = nullptr;
    NameLookup lookup;
    lookup.failure = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (lookup.failure != 0) {
        // Taken at once, before another call can overwrite errno; lookupCause reads it only for
        // EAI_SYSTEM.
        lookup.systemError = errno;
        return lookup;
    }
    const net::AddrInfoList<> owned(list);
    // The addresses are copied out, so the result does not depend on the system's list.
    lookup.addresses = net::addressesOf(list);
    return lookup;
}

std::string lookupCause(const NameLookup& failed) {
    if (failed.failure == EAI_SYSTEM) {
        return std::strerror(failed.systemError);
    }
    return ::gai_strerror(failed.failure);
}

base::Result<std::string> systemNameOf(const IpAddress& address) {
    sockaddr_storage storage{};
    const socklen_t length = net::toSockaddr(address, 0, storage);
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes an address without a name an error; otherwise its numeric text would come
    // back as if it were the name.
    const int rc =
        ::getnameinfo(reinterpret_cast<const sockaddr*>(&storage), length, host, sizeof host, nullptr, 0, NI_NAMEREQD);
    if (rc != 0) {
        return base::Error{::gai_strerror(rc)};
    }
    return std::string(host);
}

} // namespace kestrune::net
