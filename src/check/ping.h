#pragma once

// ICMP echo runs and the echo probe the ICMP checks and the network scanner
// share.
//
// One echo run per probe: its own raw socket (or system echo handle, where
// raw sockets need a privilege the process lacks), identifier and tracking
// value, so concurrent runs never count each other's replies. A run waits on
// the check engine (engine/engine.h): in flight it holds its socket or
// handle and a timer, never a thread. The blocking forms (EchoRun::run,
// PingHost) start a run on an engine of their own and wait for it, for the
// odd call; everything the agent runs starts on its one engine.

#include <chrono>
#include <cstdint>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "check/routines.h"
#include "net/raw_socket.h"
#include "base/result.h"
#include "base/stop.h"

namespace kestrune::check {

// Time limit of one probe of the ICMP checks.
inline constexpr std::chrono::milliseconds kPingTimeout{5000};
// Gap between two echo requests of one run.
inline constexpr std::chrono::milliseconds kEchoInterval{1000};
// Outgoing TTL / hop limit of echo requests.
inline constexpr int kEchoHopLimit = 64;
// What the ICMP check's detail names as the echo facility in use (its
// "engine" field).
inline constexpr const char* kEchoEngineName = "kestrune raw-socket echo";

// Which way a run's echo requests go. Raw sockets need an administrator (or
// root); the system's echo service (engine/icmp_echo.h) is open to every
// user where the system has one, and the engine's rules hold on both.
enum class EchoRoute {
    automatic,  // a raw socket, else the system's echo service
    rawSocket,  // a raw socket only
    systemEcho, // the system's echo service only
};

// Looks a host name up: every address the resolver gives, in its order.
using HostLookup = std::function<base::Result<std::vector<net::IpAddress>>(const std::string& name)>;

// What one echo run does. The defaults are the probe's.
struct EchoSettings {
    int count = 1;                                   // echo requests to send
    std::chrono::milliseconds timeout{kPingTimeout}; // limit of the whole run
    std::chrono::milliseconds interval{kEchoInterval};
    EchoRoute route = EchoRoute::automatic;
};

// What one echo run saw.
struct EchoStats {
    int sent = 0;
    int received = 0;                    // replies counted
    std::chrono::nanoseconds meanRtt{0}; // mean of the counted replies
};

// One echo run toward one address.
class EchoRun {
public:
    explicit EchoRun(net::IpAddress address) : address_(address) {}

    // Resolves `host`: an address literal is used as is; a name gives its
    // first IPv4 address, else its first address. The error is the
    // resolver's text. `lookup` replaces the system resolver (tests).
    static base::Result<EchoRun> create(const std::string& host, const HostLookup& lookup = {});

    const net::IpAddress& address() const { return address_; }

    using Done = std::function<void(base::Result<EchoStats>)>;
    // Opens the socket here, on the caller's thread (so in its network
    // namespace), then sends and receives on `engine` and calls `done` once
    // when `settings.count` replies were counted, the time limit passed, or
    // `stop` was requested: on an engine thread, or here when the run ends
    // before it waits. Fails only when the socket cannot be opened or a
    // request cannot be sent; when neither route of `automatic` opens, the
    // error is the raw socket's. `engine` must outlive the run.
    void start(engine::Engine& engine, const EchoSettings& settings, base::StopToken stop, Done done) const;

    // start() on an engine of its own for this one run, and wait for the
    // outcome: for the odd call.
    base::Result<EchoStats> run(const EchoSettings& settings, base::StopToken stop = {}) const;

private:
    net::IpAddress address_;
};

// Wire format of one run's echo messages, exposed for tests and fuzzing.
struct EchoIdentity {
    std::uint16_t identifier = 0;            // 0..65534, drawn per run
    std::array<std::uint8_t, 16> tracking{}; // random version-4 UUID, per run
};
inline constexpr std::size_t kEchoPayloadSize = 24; // send time (8) + tracking (16)

// An echo request: ICMP header and the 24-byte payload. The IPv4 checksum is
// filled; the ICMPv6 one is left to the kernel, which owns the pseudo-header.
std::vector<std::uint8_t> buildEchoRequest(net::IpFamily family, const EchoIdentity& identity, std::uint16_t sequence,
                                           std::int64_t sendTimeNs);

struct EchoReply {
    std::uint16_t sequence = 0;
    std::int64_t sendTimeNs = 0; // from the reply's own payload
};

// A datagram as the raw socket delivers it (IPv4 with its IP header) when it
// is an echo reply of this run: right type, identifier and tracking value, a
// payload of at least 24 bytes. Everything else gives nothing.
std::optional<EchoReply> parseEchoReply(net::IpFamily family, std::span<const std::uint8_t> datagram,
                                        const EchoIdentity& identity);

// The payload rule every route shares: an echoed payload counts for this run
// when it holds at least the 24 bytes and carries this run's tracking value.
// The reply's send time comes from the payload.
std::optional<EchoReply> echoReplyFromPayload(std::uint16_t sequence, std::span<const std::uint8_t> payload,
                                              const EchoIdentity& identity);

// Which sequence numbers a run still awaits: sent and not yet answered.
class AwaitedSequences {
public:
    void sent(std::uint16_t sequence);
    // True once per sent sequence; false for duplicates and unsent numbers.
    bool take(std::uint16_t sequence);

private:
    std::vector<bool> awaited_;
};

// Elapsed time in whole milliseconds, the remainder dropped.
std::int64_t wholeMilliseconds(std::chrono::nanoseconds elapsed);

// Outcome of a probe that got at least one reply.
struct PingResult {
    std::int64_t LatencyMs = 0;
    std::string Sent;     // "%d packets"
    std::string Received; // "%d packets"
};

// Knobs of the probe that tests shorten or replace; defaults are production's.
struct PingOptions {
    std::chrono::milliseconds timeout{kPingTimeout}; // used by the ICMP checks
    std::chrono::milliseconds interval{kEchoInterval};
    HostLookup lookup; // empty: the system resolver
    EchoRoute route = EchoRoute::automatic;
};

// Sends retries + 1 echo requests (a negative count counts as 0) and waits at
// most `timeout` for them; a host name is first looked up on the engine's
// lookup pool, for at most `timeout` as well (its socket then opens on an
// engine thread, a literal's on the caller's). Errors: "ping: ..."
// (resolution), "ping run: ..." (socket), "no reply from <host>". `done` is
// called once, as EchoRun::start's is.
using PingDone = std::function<void(base::Result<PingResult>)>;
void startPing(engine::Engine& engine, const std::string& host, std::chrono::milliseconds timeout, std::int64_t retries,
               const PingOptions& options, base::StopToken stop, PingDone done);

// startPing() on an engine of its own for this one probe, and wait for the
// outcome.
base::Result<PingResult> PingHost(const std::string& host, std::chrono::milliseconds timeout, std::int64_t retries,
                                  const PingOptions& options = {}, base::StopToken stop = {});

// The ICMP check routines with their probe options (startICMP and
// startICMPGroup in routines.h use the defaults). A group probes its hosts
// one after the other and reports when the last has ended.
void startICMPWith(const protocol::AgentAssignmentConfig& a, const std::string& ts, base::StopToken stop,
                   engine::Engine& engine, const PingOptions& options, RoutineDone done);
void startICMPGroupWith(const protocol::AgentAssignmentConfig& a, const std::string& ts, base::StopToken stop,
                        engine::Engine& engine, const PingOptions& options, RoutineDone done);

} // namespace kestrune::check
