#pragma once

// The check engine: every check that waits on the network (a TCP connect, a
// UDP request and its answer) waits here as a socket and a timer, never as a
// thread. One thread carries everything in flight (measured: at 20,000 TCP
// checks one thread costs less CPU than two or four, which hand work and
// locks between them); names are looked up on a small bounded pool, since the system
// resolver only blocks. Each operation calls its `done` exactly once, unless
// the engine is destroyed first (then never): on an engine thread, or on the
// caller's when the outcome is known at once (a malformed address, a local
// peer that answers within the connect call).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/stop.h"
#include "base/sync.h"

namespace kestrune::engine {

struct EngineOptions {
    // Threads that run completions and timers: 0 means the default, one.
    unsigned threads = 0;
    // Name lookups in progress at once; more wait their turn.
    unsigned lookupThreads = 4;
    // Timers (timer.h) due within this of each other fire together, so a
    // burst of due times costs a few wake-ups; no timer fires early.
    std::chrono::nanoseconds timerSlack = std::chrono::milliseconds(2);
};

class UdpChannel;
class EngineContext;
class TimerQueue;

class Engine {
public:
    explicit Engine(EngineOptions options = {});
    // Ends every operation in flight without calling its `done`, and joins
    // the engine's threads. A name lookup the system resolver is still busy
    // with finishes unobserved.
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    using DialDone = std::function<void(base::Status)>;
    // Dials `address` ("host:port", "[v6]:port") and closes the connection
    // again at once: what a TCP check needs. The limit covers the lookup and
    // every address tried; errors read "dial tcp 10.0.0.5:22: connect:
    // connection refused", "... i/o timeout", "... operation was canceled",
    // and their kind says which (Refused, Unreachable, Timeout, Cancelled;
    // Malformed for an address that does not parse). With several addresses
    // the first failure is the dial's.
    void dialTCP(std::string address, std::chrono::nanoseconds limit, base::StopToken stop, DialDone done);

    using UdpOpened = std::function<void(base::Result<std::shared_ptr<UdpChannel>>)>;
    // A UDP socket connected to the first address of `host` that takes one.
    // A name lookup waits at most `lookupLimit` ("lookup NAME: timed out",
    // "... cancelled", of kind Timeout and Cancelled); literals need none.
    void openUDP(std::string host, std::uint16_t port, base::Clock::duration lookupLimit, base::StopToken stop,
                 UdpOpened done);

    // Runs `work` on an engine thread soon: for callers that start many
    // operations at once and would rather not start them all on one thread.
    // Dropped, never run, when the engine goes first.
    void post(std::function<void()> work);

    unsigned threadCount() const;

private:
    // The operation files of this folder reach the engine's insides
    // (engine/internal/context.h) through this, and nothing else does.
    friend EngineContext& contextOf(Engine& engine);
    friend std::shared_ptr<TimerQueue> timerQueueOf(Engine& engine);
    std::unique_ptr<EngineContext> context_;
    // Shared with the timers made on it, which may outlive the engine.
    std::shared_ptr<TimerQueue> timers_;
};

// A connected UDP socket on the engine, for request/response protocols. It
// closes when the last reference goes, which must be before the engine goes.
class UdpChannel {
public:
    virtual ~UdpChannel() = default;

    // "ip:port" or "[ip]:port".
    virtual const std::string& remote() const = 0;

    // Sends at once; a datagram the system cannot take is an error. Not while
    // a receive is outstanding.
    virtual base::Status send(std::span<const std::uint8_t> datagram) = 0;

    struct Received {
        enum class Kind { Datagram, TimedOut, Stopped };
        Kind kind = Kind::TimedOut;
        std::vector<std::uint8_t> data;
    };
    using ReceiveDone = std::function<void(base::Result<Received>)>;
    // The next datagram from the peer, TimedOut once `deadline` passed, or
    // Stopped when `stop` stops first. Errors the peer's host reports (port
    // unreachable) come back as errors ("read udp 10.0.0.5:161: ..."). One
    // receive at a time.
    virtual void receive(base::Clock::time_point deadline, base::StopToken stop, ReceiveDone done) = 0;
};

} // namespace kestrune::engine
