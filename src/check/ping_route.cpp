/*
 * Carries an echo run's messages over a raw ICMP socket or the system's echo service, behind one
 * interface. openEchoTransport picks the route and returns a configured transport; the run then
 * calls send() for a request and next() for a wait. Both transports report timeouts, stops and
 * messages as a Heard, and keep errors for failures of the route itself. Both accept a reply only
 * if its payload carries the run's tracking value, and both stamp arrivals with the clock used for
 * the send time.
 */
#include "check/ping_route.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "base/log.h"
#include "engine/echo_socket.h"
#include "engine/icmp_echo.h"

namespace kestrune::check::detail {
namespace {

using net::IpAddress;
using net::IpFamily;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kIcmpHeaderSize = 8;

class RawSocketTransport final : public EchoTransport {
public:
    RawSocketTransport(std::shared_ptr<engine::RawEchoSocket> socket, const IpAddress& address,
                       const EchoIdentity& identity)
        : socket_(std::move(socket)), address_(address), identity_(identity) {}

    base::Status send(std::uint16_t, std::span<const std::uint8_t> request, SteadyClock::time_point) override {
        return socket_->sendTo(address_, request);
    }

    void next(SteadyClock::time_point deadline, base::StopToken stop, HeardDone done) override {
        using Kind = engine::RawEchoSocket::Received::Kind;
        // The callback holds copies, not `this`, because a run that finishes destroys its
        // transport from inside `done`.
        socket_->receive(deadline, std::move(stop),
                         [family = address_.family(), identity = identity_,
                          done = std::move(done)](base::Result<engine::RawEchoSocket::Received> got) {
                             if (!got) {
                                 done(got.failure());
                                 return;
                             }
                             switch (got->kind) {
                             case Kind::TimedOut:
                                 done(Heard{Wait::timeout, std::nullopt, 0});
                                 return;
                             case Kind::Stopped:
                                 done(Heard{Wait::stopped, std::nullopt, 0});
                                 return;
                             case Kind::Datagram:
                                 break;
                             }
                             // Read before parsing, so the parse time stays out of the round trip.
                             // A datagram that isn't this run's still goes out as heard, with no
                             // reply, and the run takes its next step.
                             const std::int64_t arrivedNs = wallClockNs();
                             done(Heard{Wait::heard, parseEchoReply(family, got->data, identity), arrivedNs});
                         });
    }

    // Any message may still come, up to the run's time limit.
    bool settled() const override { return false; }

private:
    std::shared_ptr<engine::RawEchoSocket> socket_;
    IpAddress address_;
    EchoIdentity identity_;
};

// The system sends each request with its own identifier and sequence and
// matches the reply to it; the payload it echoes still passes the engine's
// payload rule, and the request's number stands in for the sequence.
class SystemEchoTransport final : public EchoTransport {
public:
    SystemEchoTransport(std::shared_ptr<engine::SystemEcho> echo, const IpAddress& address,
                        const EchoIdentity& identity)
        : echo_(std::move(echo)), address_(address), identity_(identity) {}

    base::Status send(std::uint16_t sequence, std::span<const std::uint8_t> request,
                      SteadyClock::time_point deadline) override {
        // Rounded up here and raised to at least 1 below, so the limit is never zero or negative:
        // 1500.2 ms left gives 1501 ms, and a deadline already passed gives 1 ms.
        const auto limit = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
        // The service supplies its own ICMP header, so only the payload is passed: 24 of the 32
        // bytes. The min() turns a request shorter than the header into an empty payload instead
        // of an out-of-range cut.
        return echo_->send(address_, sequence, request.subspan(std::min(kIcmpHeaderSize, request.size())),
                           kEchoHopLimit, std::max(limit, std::chrono::milliseconds(1)));
    }

    void next(SteadyClock::time_point deadline, base::StopToken stop, HeardDone done) override {
        using Kind = engine::SystemEcho::Ended::Kind;
        echo_->wait(deadline, std::move(stop),
                    [identity = identity_, done = std::move(done)](base::Result<engine::SystemEcho::Ended> ended) {
                        if (!ended) {
                            done(ended.failure());
                            return;
                        }
                        switch (ended->state) {
                        case Kind::timeout:
                            done(Heard{Wait::timeout, std::nullopt, 0});
                            return;
                        case Kind::stopped:
                            done(Heard{Wait::stopped, std::nullopt, 0});
                            return;
                        case Kind::ended:
                            break;
                        }
                        // A request that ended without an echo is still heard, with no reply, so
                        // the run steps again and can notice that nothing is pending.
                        Heard heard{Wait::heard, std::nullopt, wallClockNs()};
                        if (ended->echoed) {
                            heard.reply = echoReplyFromPayload(ended->tag, *ended->echoed, identity);
                        }
                        done(std::move(heard));
                    });
    }

    // Lets a run whose last request ended unanswered finish at once instead of at its time limit.
    bool settled() const override { return echo_->pending() == 0; }

private:
    std::shared_ptr<engine::SystemEcho> echo_;
    IpAddress address_;
    EchoIdentity identity_;
};

base::Result<std::unique_ptr<EchoTransport>> openRawSocket(engine::Engine& engine, const IpAddress& address,
                                                           const EchoIdentity& identity) {
    auto socket = net::RawIcmpSocket::open(address.family());
    if (!socket) {
        return socket.failure();
    }
    // The hop limit and the filter are set before the engine takes the socket over, so a run never
    // waits on a half-configured one.
    if (auto hops = socket->setHopLimit(kEchoHopLimit); !hops) {
        return hops.failure();
    }
    // The filter is given only the identifier, so parseEchoReply must still compare the tracking
    // value.
    if (auto filtered = socket->keepOnlyEchoReplies(identity.identifier); !filtered) {
        return filtered.failure();
    }
    auto onEngine = engine::RawEchoSocket::adopt(engine, std::move(*socket));
    if (!onEngine) {
        return onEngine.failure();
    }
    return std::unique_ptr<EchoTransport>(new RawSocketTransport(std::move(*onEngine), address, identity));
}

base::Result<std::unique_ptr<EchoTransport>> openSystemEcho(engine::Engine& engine, const IpAddress& address,
                                                            const EchoIdentity& identity) {
    auto echo = engine::SystemEcho::open(engine, address.family());
    if (!echo) {
        return echo.failure();
    }
    return std::unique_ptr<EchoTransport>(new SystemEchoTransport(std::move(*echo), address, identity));
}

// Once per family and process: an agent without the privilege would
// otherwise say it on every probe.
void noteFallback(IpFamily family, const std::string& rawError) {
    static std::atomic<bool> said[2] = {false, false};
    // exchange() returns the old value, so of several threads arriving together exactly one sees
    // false and logs.
    if (!said[family == IpFamily::v4 ? 0 : 1].exchange(true)) {
        base::logLine(std::string("ping: raw ") + (family == IpFamily::v4 ? "ICMP" : "ICMPv6") +
                      " socket unavailable (" + rawError + "); using the system's echo service");
    }
}

} // namespace

// Wall time can jump when the clock is set. Send and arrival must both be read here, or their
// difference means nothing.
std::int64_t wallClockNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

base::Result<std::unique_ptr<EchoTransport>> openEchoTransport(engine::Engine& engine, EchoRoute route,
                                                               const IpAddress& address, const EchoIdentity& identity) {
    switch (route) {
    case EchoRoute::rawSocket:
        return openRawSocket(engine, address, identity);
    case EchoRoute::systemEcho:
        return openSystemEcho(engine, address, identity);
    case EchoRoute::automatic:
        break;
    }
    // Any failure on the raw route leads to the fallback, not just a missing privilege.
    auto raw = openRawSocket(engine, address, identity);
    if (raw) {
        return raw;
    }
    auto system = openSystemEcho(engine, address, identity);
    // When both routes fail, the fallback isn't logged, because nothing uses it.
    if (!system) {
        return raw;
    }
    noteFallback(address.family(), raw.error());
    return system;
}

} // namespace kestrune::check::detail
