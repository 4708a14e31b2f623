#include <winsock2.h>

#include <algorithm>

#include "net/datagram.h"

namespace kestrune::net::udpos {

// A readiness wait would need Asio's select thread beside the completion
// port, and select takes a few dozen sockets; the engine hands each receive
// its buffer instead.
bool readsWhenReady() { return false; }

std::size_t waitingDatagramSize(std::intptr_t handle) {
    u_long size = 0;
    if (::ioctlsocket(static_cast<SOCKET>(handle), FIONREAD, &size) != 0) {
        return 0;
    }
    return std::min(static_cast<std::size_t>(size), kLargestDatagram);
}

DatagramRead readWaitingDatagram(std::intptr_t handle, std::span<std::uint8_t> into) {
    const int got = ::recv(static_cast<SOCKET>(handle), reinterpret_cast<char*>(into.data()),
                           static_cast<int>(into.size()), 0);
    if (got != SOCKET_ERROR) {
        return {static_cast<std::size_t>(got), 0, false};
    }
    const int code = ::WSAGetLastError();
    return {0, code, code == WSAEWOULDBLOCK};
}

} // namespace kestrune::net::udpos
