#pragma once

// The one owner of the address lists the system resolver hands out, whichever
// call made them (getaddrinfo, or GetAddrInfoW for wide names on Windows).

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <memory>

namespace kestrune::net {

struct AddrInfoFree {
    void operator()(addrinfo* list) const noexcept { ::freeaddrinfo(list); }
#ifdef _WIN32
    void operator()(ADDRINFOW* list) const noexcept { ::FreeAddrInfoW(list); }
#endif
};

// `Entry` is addrinfo, or ADDRINFOW where the wide call made the list.
template <class Entry = addrinfo>
using AddrInfoList = std::unique_ptr<Entry, AddrInfoFree>;

} // namespace kestrune::net
