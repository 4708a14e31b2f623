#include <winsock2.h>

#include "net/datagram.h"

namespace kestrune::net::udpos {

// A readiness wait would need Asio's select thread beside the completion
// port, and select takes a few dozen sockets; the engine hands each receive
// its buffer instead.
bool readsWhenReady() { return false; }

DatagramRead waitingDatagramSize(std::intptr_t handle) {
    // For a datagram socket, the size of the first datagram queued.
    u_long size = 0;
    if (::ioctlsocket(static_cast<SOCKET>(handle), FIONREAD, &size) != 0) {
        const int code = ::WSAGetLastError();
        return {0, code, code == WSAEWOULDBLOCK};
    }
    if (size == 0) {
        return {0, 0, true};
    }
    return {static_cast<std::size_t>(size), 0, false};
}

DatagramRead readWaitingDatagram(std::intptr_t handle, std::span<std::uint8_t> into) {
    const int got =
        ::recv(static_cast<SOCKET>(handle), reinterpret_cast<char*>(into.data()), static_cast<int>(into.size()), 0);
    if (got != SOCKET_ERROR) {
        return {static_cast<std::size_t>(got), 0, false};
    }
    const int code = ::WSAGetLastError();
    return {0, code, code == WSAEWOULDBLOCK};
}

} // namespace kestrune::net::udpos
