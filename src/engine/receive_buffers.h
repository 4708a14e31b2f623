#pragma once

// What the engine's datagram receives (UDP channels, raw echo sockets) hold
// at this moment, over the whole process: how many wait for a datagram and
// the bytes of the buffers they hold while waiting. A silent peer should
// cost a socket and a timer, not the room for an answer it never sends.

#include <cstddef>

namespace kestrune::engine {

struct ReceiveBufferUse {
    std::size_t waiting = 0;
    std::size_t bytes = 0;
};

ReceiveBufferUse receiveBufferUse();

} // namespace kestrune::engine
