#include <sys/socket.h>

#include <cerrno>

#include "net/datagram.h"

namespace kestrune::net::udpos {

bool readsWhenReady() { return true; }

namespace {

DatagramRead received(ssize_t got) {
    if (got >= 0) {
        return {static_cast<std::size_t>(got), 0, false};
    }
    const int code = errno;
    return {0, code, code == EAGAIN || code == EWOULDBLOCK};
}

} // namespace

DatagramRead waitingDatagramSize(std::intptr_t handle) {
    // With MSG_TRUNC a peek tells the datagram's whole length whatever room
    // it is given, for UDP and raw sockets alike.
    std::uint8_t none = 0;
    ssize_t got;
    do {
        got = ::recv(static_cast<int>(handle), &none, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    return received(got);
}

DatagramRead readWaitingDatagram(std::intptr_t handle, std::span<std::uint8_t> into) {
    ssize_t got;
    do {
        got = ::recv(static_cast<int>(handle), into.data(), into.size(), MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    return received(got);
}

} // namespace kestrune::net::udpos
