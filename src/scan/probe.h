#pragma once

// The probe of one address in a sweep: an echo run on the engine and a
// reverse lookup on the scanner's lookup pool, side by side.

#include <chrono>
#include <functional>
#include <string>

#include "base/stop.h"
#include "protocol/types.h"

namespace kestrune::engine {
class Engine;
}
namespace kestrune::net {
class LookupPool;
}

namespace kestrune::scan {

struct ProbeLimits {
    std::chrono::milliseconds echo{3000};   // the whole echo run
    std::chrono::milliseconds lookup{1500}; // the reverse lookup
};

// Calls `done` once both halves have ended: with the latency when the echo
// was answered and the name (one trailing dot removed) when the lookup gave
// one. A stop ends both at once. An address that is no literal is first
// looked up on `lookups`; when it cannot be, "scan: ping IP: ERROR" is
// logged and the entry has no latency. `engine` and `lookups` must outlive
// the probe's end; a lookup still in the resolver then finishes unobserved.
void startHostProbe(engine::Engine& engine, net::LookupPool& lookups, base::StopToken stop, const std::string& ip,
                    ProbeLimits limits, std::function<void(protocol::NetworkScanEntry)> done);

} // namespace kestrune::scan
