/*
 * Answers name and address lookups with the wide Winsock calls, converting between UTF-8 and
 * UTF-16 at the edges. Both lookups start Winsock first, as the calls fail without it.
 */
#include "net/resolver.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "base/utf.h"
#include "os/error_text_windows.h"
#include "net/addr_info.h"
#include "net/socket_address.h"
#include "net/sockets.h"

namespace kestrune::net {

// GetAddrInfoW for addresses alone: the wide call reads UTF-8 names right,
// one entry per address whatever the socket type, IPv4 and IPv6 only.
NameLookup systemLookup(const std::string& host, bool literalOnly) {
    net::startSockets();
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = literalOnly ? AI_NUMERICHOST : 0;
    ADDRINFOW* list = nullptr;
    NameLookup lookup;
    lookup.failure = ::GetAddrInfoW(base::toWide(host).c_str(), nullptr, &hints, &list);
    if (lookup.failure != 0) {
        // The returned code says it all here, so systemError stays 0.
        return lookup;
    }
    const net::AddrInfoList<ADDRINFOW> owned(list);
    lookup.addresses = net::addressesOf(list);
    return lookup;
}

// GetAddrInfoW fails with Winsock error codes, so the general Windows error text covers them.
std::string lookupCause(const NameLookup& failed) { return os::windowsErrorCause(static_cast<DWORD>(failed.failure)); }

base::Result<std::string> systemNameOf(const IpAddress& address) {
    net::startSockets();
    sockaddr_storage storage{};
    const int length = net::toSockaddr(address, 0, storage);
    wchar_t host[NI_MAXHOST];
    // The buffer size counts wide characters, not bytes. An address without a name fails here, and
    // the cause comes from WSAGetLastError.
    if (::GetNameInfoW(reinterpret_cast<const sockaddr*>(&storage), length, host, NI_MAXHOST, nullptr, 0,
                       NI_NAMEREQD) != 0) {
        return base::Error{os::windowsErrorText(static_cast<DWORD>(::WSAGetLastError()))};
    }
    return base::fromWide(host);
}

} // namespace kestrune::net
