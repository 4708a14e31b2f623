#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "check/routines.h"
#include "base/stop.h"

namespace kestrune::check {

// One limit over name resolution and every connection attempt of a TCP check.
inline constexpr std::chrono::seconds kTCPDialLimit{10};

struct TCPOptions {
    std::chrono::nanoseconds dialLimit = kTCPDialLimit;
};

// The dial address of a TCP check: a host with a colon anywhere is taken for
// an IPv6 address and bracketed, whatever else it holds.
std::string tcpDialAddress(const std::string& host, std::int64_t port);

void startTCPWith(const protocol::AgentAssignmentConfig& a, const std::string& ts, base::StopToken stop,
                  engine::Engine& engine, const TCPOptions& options, RoutineDone done);

} // namespace kestrune::check
