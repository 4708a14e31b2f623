#pragma once

// Reading a datagram only once it has come, for the check engine's UDP
// channel (engine/udp_channel.cpp). Where the system can say that a socket
// is readable and how large the datagram waiting on it is (Linux), a receive
// waits in the reactor holding no buffer, then reads into one of exactly the
// datagram's size: two thousand silent peers then cost no memory for the
// answers they never send. Where the system must be handed the buffer with
// the receive (Windows' completion port), the engine does that instead.
// One implementation per target (datagram_linux.cpp, datagram_windows.cpp).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kestrune::net::udpos {

// The largest datagram a receive takes.
inline constexpr std::size_t kLargestDatagram = 65536;

// True where a receive waits for readability first and reads afterwards.
bool readsWhenReady();

// The outcome of a look at, or a read of, the datagram waiting on a socket:
// its size, or the system's error code (`wouldBlock` when none was there
// after all). An error the socket holds (an ICMP "port unreachable" for a
// connected UDP socket) comes out of either.
struct DatagramRead {
    std::size_t size = 0;
    int error = 0;
    bool wouldBlock = false;
};

// The whole size of the datagram waiting on `handle`, without taking it.
DatagramRead waitingDatagramSize(std::intptr_t handle);

// Takes the waiting datagram into `into`, without waiting.
DatagramRead readWaitingDatagram(std::intptr_t handle, std::span<std::uint8_t> into);

// Takes the waiting datagram into `data`, sized to it (at most `largest`
// bytes: a longer one arrives cut to that), and empty when nothing was read.
inline DatagramRead takeWaitingDatagram(std::intptr_t handle, std::size_t largest, std::vector<std::uint8_t>& data) {
    auto read = waitingDatagramSize(handle);
    data.clear();
    if (read.wouldBlock || read.error != 0) {
        return read;
    }
    data.resize(std::clamp<std::size_t>(read.size, 1, largest));
    read = readWaitingDatagram(handle, data);
    data.resize(read.wouldBlock || read.error != 0 ? 0 : read.size);
    return read;
}

} // namespace kestrune::net::udpos
