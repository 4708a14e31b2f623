#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "net/datagram.h"

namespace kestrune::net::udpos {

bool readsWhenReady() { return true; }

std::size_t waitingDatagramSize(std::intptr_t handle) {
    // On a UDP socket FIONREAD gives the size of the first datagram queued,
    // not the sum of all of them.
    int size = 0;
    if (::ioctl(static_cast<int>(handle), FIONREAD, &size) != 0 || size < 0) {
        return 0;
    }
    return std::min(static_cast<std::size_t>(size), kLargestDatagram);
}

DatagramRead readWaitingDatagram(std::intptr_t handle, std::span<std::uint8_t> into) {
    for (;;) {
        const auto got = ::recv(static_cast<int>(handle), into.data(), into.size(), MSG_DONTWAIT);
        if (got >= 0) {
            return {static_cast<std::size_t>(got), 0, false};
        }
        if (errno == EINTR) {
            continue;
        }
        const int code = errno;
        return {0, code, code == EAGAIN || code == EWOULDBLOCK};
    }
}

} // namespace kestrune::net::udpos
