#include "engine/icmp_echo.h"

// Linux has no echo service of its own here: the echo engine uses raw sockets
// only, and open() says so.

namespace kestrune::engine {

base::Result<std::shared_ptr<SystemEcho>> SystemEcho::open(engine::Engine&, net::IpFamily) {
    return base::Error{"icmp handle: no system echo service on this system"};
}

} // namespace kestrune::engine
