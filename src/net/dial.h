#pragma once

// TCP dial addresses. Dials themselves run on the check engine
// (Engine::dialTCP), with one time limit over name resolution and every
// connection attempt; their errors read like "dial tcp 10.0.0.5:22: connect:
// connection refused": operation, network, the address tried, then the cause.

#include <string_view>

#include "base/result.h"
#include "net/host_port.h"

namespace kestrune::net {

// "host:port" split the way dialers split it: an IPv6 host must be in
// brackets, a bracketed host must be followed by ":port".
base::Result<HostPort> splitHostPort(std::string_view address);

} // namespace kestrune::net
