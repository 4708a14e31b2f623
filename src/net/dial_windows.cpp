#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include "base/utf.h"
#include "net/dial_os.h"
#include "net/socket_address.h"

namespace kestrune::net::netos {
std::string lookupFailureCause(const NameLookup& failed) { return socketErrorText(failed.failure); }

std::string numericHostText(const IpAddress& address) {
    if (address.isV4()) {
        return address.text();
    }
    sockaddr_storage storage{};
    const int length = net::toSockaddr(address, 0, storage);
    wchar_t text[NI_MAXHOST] = {};
    if (GetNameInfoW(reinterpret_cast<const sockaddr*>(&storage), length, text, NI_MAXHOST, nullptr, 0,
                     NI_NUMERICHOST) != 0) {
        return address.text();
    }
    return base::fromWide(text);
}

OpenedSocket openEngineSocket(int family, int type, int protocol) {
    const SOCKET socket =
        ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) {
        return OpenedSocket{-1, WSAGetLastError()};
    }
    return OpenedSocket{static_cast<std::intptr_t>(socket), 0};
}

bool engineSocketsStartNonBlocking() { return false; }

ConnectStart startConnect(const IpAddress& address, int) {
    // The engine connects through the completion port (ConnectEx).
    const auto opened = openEngineSocket(address.isV4() ? AF_INET : AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    if (opened.handle == -1) {
        return {ConnectStart::State::NoSocket, -1, false, opened.error};
    }
    return {ConnectStart::State::Pending, opened.handle, false, 0};
}

int pendingConnectError(std::intptr_t handle) {
    int error = 0;
    int size = sizeof error;
    if (::getsockopt(static_cast<SOCKET>(handle), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0) {
        return WSAGetLastError();
    }
    return error;
}

void closeSocket(std::intptr_t handle) noexcept { ::closesocket(static_cast<SOCKET>(handle)); }

} // namespace kestrune::net::netos
