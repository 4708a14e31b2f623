#pragma once

// The two ways an echo run's requests go out and its replies come back: a
// raw socket, or the system's echo service. Internal to the echo engine
// (ping.cpp); the engine's pacing, limits and counting rules sit above both.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "check/ping.h"

namespace kestrune::check::detail {

class EchoTransport {
public:
    virtual ~EchoTransport() = default;

    // Sends request `sequence`: `request` is the whole ICMP message
    // (buildEchoRequest); a route that lets the system build the header sends
    // its payload only. No reply is awaited past `deadline`.
    virtual base::Status send(std::uint16_t sequence, std::span<const std::uint8_t> request,
                              std::chrono::steady_clock::time_point deadline) = 0;

    enum class Wait { heard, timeout, stopped };
    struct Heard {
        Wait state = Wait::timeout;
        std::optional<EchoReply> reply; // when heard and it is this run's reply
        std::int64_t arrivedNs = 0;     // wall clock when heard
    };
    using HeardDone = std::function<void(base::Result<Heard>)>;
    // Waits on the engine for one message until `deadline` or until `stop`
    // is requested. `done` runs on the route's strand, never inside this
    // call; every other call of a run happens there too (or before its
    // first wait).
    virtual void next(std::chrono::steady_clock::time_point deadline, base::StopToken stop, HeardDone done) = 0;

    // True when every request sent has ended, so no reply can come any more.
    virtual bool settled() const = 0;
};

// Opens the route `route` asks for toward `address` on `engine`, on the
// caller's thread (and so in its network namespace); for `automatic`, the
// raw socket and else the system's echo service, with the raw socket's error
// when neither opens.
base::Result<std::unique_ptr<EchoTransport>>
openEchoTransport(engine::Engine& engine, EchoRoute route, const net::IpAddress& address, const EchoIdentity& identity);

std::int64_t wallClockNs();

} // namespace kestrune::check::detail
