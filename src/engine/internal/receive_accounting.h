#pragma once

// The counters behind engine/receive_buffers.h, kept by DatagramWait.

#include <atomic>
#include <cstddef>

namespace kestrune::engine {

struct ReceiveAccounting {
    std::atomic<std::size_t> waiting{0};
    std::atomic<std::size_t> bytes{0};
};

ReceiveAccounting& receiveAccounting();

} // namespace kestrune::engine
