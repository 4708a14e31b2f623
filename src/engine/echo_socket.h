#pragma once

// ICMP echo traffic on the check engine: a raw ICMP socket whose receives
// wait in the engine's reactor (epoll on Linux, the completion port on
// Windows), and host lookups on the engine's bounded lookup pool. An echo run
// in flight is then this socket and a timer, never a thread. The echo rules
// (pacing, matching, counting) sit above, in check/ping.cpp.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/stop.h"
#include "base/sync.h"
#include "engine/engine.h"
#include "net/raw_socket.h"

namespace kestrune::engine {

// A raw ICMP or ICMPv6 socket on the engine. Every call after adopt() runs on
// the socket's own strand, or before any receive was started. It closes when
// the last reference goes, which must be before the engine goes.
class RawEchoSocket {
public:
    virtual ~RawEchoSocket() = default;

    // Takes `socket` onto the engine. It was opened (and set up) by the
    // caller, so it lives in the caller's network namespace.
    static base::Result<std::shared_ptr<RawEchoSocket>> adopt(Engine& engine, net::RawIcmpSocket socket);

    // Sends one ICMP message (header and body) to `to`, at once.
    virtual base::Status sendTo(const net::IpAddress& to, std::span<const std::uint8_t> message) = 0;

    struct Received {
        enum class Kind { Datagram, TimedOut, Stopped };
        Kind kind = Kind::TimedOut;
        std::vector<std::uint8_t> data; // as RawIcmpSocket::receive gives it
    };
    using ReceiveDone = std::function<void(base::Result<Received>)>;
    // The next datagram, TimedOut once `deadline` passed, or Stopped when
    // `stop` stops first. ICMP errors of earlier sends end nothing. One
    // receive at a time; `done` runs on the socket's strand, never inside
    // this call.
    virtual void receive(base::Clock::time_point deadline, base::StopToken stop, ReceiveDone done) = 0;
};

using HostResolver = std::function<base::Result<std::vector<net::IpAddress>>(const std::string& name)>;
using HostsFound = std::function<void(base::Result<std::vector<net::IpAddress>>)>;

// Runs `resolve` (lookupHost when empty) for `name` on the engine's lookup
// pool and reports on an engine thread; at most until `deadline` ("lookup
// NAME: timed out", of kind Timeout) or the stop ("lookup NAME: cancelled",
// Cancelled).
void lookUpHostAddresses(Engine& engine, std::string name, HostResolver resolve, base::Clock::time_point deadline,
                         base::StopToken stop, HostsFound done);

} // namespace kestrune::engine
