#include "platform/net/resolver.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "base/utf.h"
#include "platform/error_text_windows.h"
#include "platform/net/sockets.h"

namespace kestrune::platform {

base::Result<std::string> reverseLookupBlocking(const std::string& ip) {
    net::startSockets();
    sockaddr_storage storage{};
    int length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    const std::wstring wide = base::toWide(ip);
    if (::InetPtonW(AF_INET, wide.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        length = sizeof(sockaddr_in);
    } else if (::InetPtonW(AF_INET6, wide.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        length = sizeof(sockaddr_in6);
    } else {
        return base::Error{"lookup " + ip + ": not an IP address"};
    }
    wchar_t host[NI_MAXHOST];
    if (::GetNameInfoW(reinterpret_cast<const sockaddr*>(&storage), length, host, NI_MAXHOST, nullptr, 0,
                       NI_NAMEREQD) != 0) {
        return base::Error{"lookup " + ip + ": " + windowsErrorText(static_cast<DWORD>(::WSAGetLastError()))};
    }
    return base::fromWide(host);
}

} // namespace kestrune::platform
