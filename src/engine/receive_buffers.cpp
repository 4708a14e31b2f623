/*
 * Holds the process-wide receive counters and reads them with two separate relaxed loads, so a
 * pair may mix moments.
 */
#include "engine/receive_buffers.h"

#include "engine/internal/receive_accounting.h"

namespace kestrune::engine {

ReceiveBufferUse receiveBufferUse() {
    return {receiveAccounting().waiting.load(std::memory_order_relaxed),
            receiveAccounting().bytes.load(std::memory_order_relaxed)};
}

ReceiveAccounting& receiveAccounting() {
    // Built on the first call, which C++ makes thread-safe.
    static ReceiveAccounting accounting;
    return accounting;
}

} // namespace kestrune::engine
