/*
 * Sends ICMP echo requests to one host, matches the replies and reports the counts and the mean
 * round trip. startPing turns the host into an address, directly for a literal and through the
 * engine's lookup for a name, then starts an EchoRun, which opens a transport and hands it to an
 * EchoFlight. The flight alternates step(), which sends at most one request and then waits, with
 * onHeard(), which counts a reply, until finish() reports. The run's identity is written into each
 * request and compared in each reply, so building and parsing must agree on the byte layout.
 */
#include "check/ping.h"

#include "check/ping_route.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>
#include <random>

#include "base/await.h"
#include "base/log.h"
#include "engine/echo_socket.h"
#include "net/resolver.h"
#include "engine/engine.h"

namespace kestrune::check {
namespace {

using net::IpAddress;
using net::IpFamily;

constexpr std::uint8_t kEchoRequestV4 = 8;
constexpr std::uint8_t kEchoReplyV4 = 0;
constexpr std::uint8_t kEchoRequestV6 = 128;
constexpr std::uint8_t kEchoReplyV6 = 129;
constexpr std::size_t kIcmpHeaderSize = 8;
constexpr std::size_t kMinIpv4HeaderSize = 20;

std::uint16_t readU16(const std::uint8_t* at) { return static_cast<std::uint16_t>((at[0] << 8) | at[1]); }

void writeU16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

std::int64_t readI64(const std::uint8_t* at) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        value = (value << 8) | at[i];
    }
    return static_cast<std::int64_t>(value);
}

void writeI64(std::uint8_t* at, std::int64_t signedValue) {
    auto value = static_cast<std::uint64_t>(signedValue);
    for (int i = 7; i >= 0; --i) {
        at[i] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
}

// The Internet checksum (RFC 1071) over the whole message.
std::uint16_t internetChecksum(std::span<const std::uint8_t> data) {
    // The 32 bits leave room for carries: an echo request has 16 words, at most 16 * 0xffff =
    // 0xffff0. Words 0x0800, 0x0000, 0x1234 and 0x0001 add up to 0x1a35, giving 0xe5ca.
    std::uint32_t sum = 0;
    std::size_t i = 0;
    for (; i + 1 < data.size(); i += 2) {
        sum += readU16(&data[i]);
    }
    if (i < data.size()) {
        sum += static_cast<std::uint32_t>(data[i]) << 8;
    }
    // One fold can carry again, hence the loop: 0x1ffff becomes 0x10000, then 0x0001.
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
}

std::mt19937_64& randomSource() {
    thread_local std::mt19937_64 source = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    return source;
}

EchoIdentity newIdentity() {
    auto& source = randomSource();
    EchoIdentity identity;
    identity.identifier = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(0, 65534)(source));
    for (std::size_t i = 0; i < identity.tracking.size(); i += 8) {
        writeI64(&identity.tracking[i], static_cast<std::int64_t>(source()));
    }
    // Applied after the random fill, so only the fixed bits change: 0xa7 becomes 0x47 here, and
    // 0xe5 becomes 0xa5 in byte 8.
    identity.tracking[6] = static_cast<std::uint8_t>((identity.tracking[6] & 0x0f) | 0x40); // version 4
    identity.tracking[8] = static_cast<std::uint8_t>((identity.tracking[8] & 0x3f) | 0x80); // RFC 4122 variant
    return identity;
}

// A name's first IPv4 address, else its first address.
base::Result<IpAddress> chooseAddress(const std::string& host, base::Result<std::vector<IpAddress>> found) {
    if (!found) {
        return found.failure();
    }
    if (found->empty()) {
        return base::Error{"lookup " + host + ": no address"};
    }
    const auto v4 = std::find_if(found->begin(), found->end(),
                                 [](const IpAddress& address) { return address.family() == IpFamily::v4; });
    return v4 != found->end() ? *v4 : found->front();
}

constexpr const char* kInvalidName = "lookup: invalid host name";

base::Result<IpAddress> pickAddress(const std::string& host, const HostLookup& lookup) {
    if (auto literal = net::parseAddressLiteral(host)) {
        return *literal;
    }
    // A resolver that takes C strings would stop at the NUL and look up a shorter name, so such a
    // name is refused before any lookup.
    if (host.find('\0') != std::string::npos) {
        return base::Error{kInvalidName, base::ErrorKind::Malformed};
    }
    return chooseAddress(host, lookup ? lookup(host) : net::lookupHost(host));
}

// Calls `done` once and keeps what it throws from the engine's thread.
template <class Done, class Value>
void report(Done& done, Value&& value) {
    // Moved out and cleared before the call, so a second report on the same `done` finds it empty
    // and returns. The explicit null is needed because a moved-from std::function has an
    // unspecified value.
    auto call = std::move(done);
    done = nullptr;
    if (!call) {
        return;
    }
    try {
        call(std::forward<Value>(value));
    } catch (const std::exception& error) {
        base::logLine(std::string("ping: a completion failed: ") + error.what());
    }
}

// One echo run in flight: the pacing, limit and counting rules, one step per
// message the route hears. Every step runs on the route's strand (the first
// on the starting thread, before anything waits).
class EchoFlight : public std::enable_shared_from_this<EchoFlight> {
public:
    using SteadyClock = std::chrono::steady_clock;

    EchoFlight(const IpAddress& address, const EchoSettings& settings, const EchoIdentity& identity,
               std::unique_ptr<detail::EchoTransport> route, SteadyClock::time_point started, base::StopToken stop,
               EchoRun::Done done)
        : address_(address), settings_(settings), identity_(identity), route_(std::move(route)),
          deadline_(started + settings.timeout), nextSend_(started), stop_(std::move(stop)), done_(std::move(done)) {}

    // Each call ends in finish() or in one next(), so at most one wait is outstanding and no step
    // follows the outcome. A stop or a passed limit ends the run with the counts so far, not with
    // an error; a zero timeout ends it with nothing sent.
    void step() {
        if (stats_.received >= settings_.count || stop_.stop_requested()) {
            finish(stats_);
            return;
        }
        const auto now = SteadyClock::now();
        if (now >= deadline_) {
            finish(stats_);
            return;
        }
        if (stats_.sent < settings_.count && now >= nextSend_) {
            const auto sequence = static_cast<std::uint16_t>(stats_.sent);
            const auto request = buildEchoRequest(address_.family(), identity_, sequence, detail::wallClockNs());
            if (auto sent = route_->send(sequence, request, deadline_); !sent) {
                finish(sent.failure());
                return;
            }
            // Marked only once the send has succeeded. A reply cannot slip in before that, since
            // replies are heard only through next() further down.
            awaited_.sent(sequence);
            ++stats_.sent;
            // Advances from the planned time, not from now, so a late wake-up doesn't shift later
            // requests: with a 1000 ms interval they stay due at 0, 1000 and 2000 ms.
            nextSend_ += settings_.interval;
        }
        if (stats_.sent == settings_.count && route_->settled()) {
            finish(stats_); // every request has ended: nothing more can be counted
            return;
        }
        // With 3 requests, a 1000 ms interval and a 5000 ms timeout, the waits last until 1000,
        // 2000 and then 5000 ms, unless something is heard sooner.
        const auto wakeAt = stats_.sent < settings_.count ? std::min(deadline_, nextSend_) : deadline_;
        // The captured shared pointer keeps the flight alive while it waits; start() drops its own
        // when it returns.
        route_->next(wakeAt, stop_, [self = shared_from_this()](base::Result<detail::EchoTransport::Heard> heard) {
            self->onHeard(std::move(heard));
        });
    }

private:
    void onHeard(base::Result<detail::EchoTransport::Heard> heard) {
        if (!heard) {
            finish(heard.failure());
            return;
        }
        // A message may carry no reply of this run, and take() turns away duplicates, so
        // `received` can't pass `sent`. Timeouts and stops are not counted either; the next step()
        // decides what follows from them.
        if (heard->state == detail::EchoTransport::Wait::heard && heard->reply &&
            awaited_.take(heard->reply->sequence)) {
            // A wall clock stepped back between send and arrival would give
            // a negative time; such a reply still counts, as an instant one.
            rttSum_ += std::chrono::nanoseconds(std::max<std::int64_t>(0, heard->arrivedNs - heard->reply->sendTimeNs));
            ++stats_.received;
            stats_.meanRtt = rttSum_ / stats_.received;
        }
        step();
    }

    void finish(base::Result<EchoStats> outcome) {
        route_.reset(); // the socket or handle goes before the caller hears
        report(done_, std::move(outcome));
    }

    const IpAddress address_;
    const EchoSettings settings_;
    const EchoIdentity identity_;
    std::unique_ptr<detail::EchoTransport> route_;
    // Fixed from the moment start() was entered, so time spent opening the transport counts
    // against the timeout.
    const SteadyClock::time_point deadline_;
    SteadyClock::time_point nextSend_;
    base::StopToken stop_;
    EchoRun::Done done_;
    AwaitedSequences awaited_;
    EchoStats stats_;
    std::chrono::nanoseconds rttSum_{0};
};

// The first attempt is not a retry, so one is added: 2 gives 3 requests, -4 gives 1. Clamping to
// INT_MAX - 1 first keeps the sum within an int. The timeout is the caller's argument;
// options.timeout isn't read here.
EchoSettings pingSettings(std::chrono::milliseconds timeout, std::int64_t retries, const PingOptions& options) {
    EchoSettings settings;
    settings.count = static_cast<int>(std::clamp<std::int64_t>(retries, 0, INT_MAX - 1) + 1);
    settings.timeout = timeout;
    settings.interval = options.interval;
    settings.route = options.route;
    return settings;
}

std::string packets(int count) { return std::to_string(count) + " packets"; }

} // namespace

std::vector<std::uint8_t> buildEchoRequest(IpFamily family, const EchoIdentity& identity, std::uint16_t sequence,
                                           std::int64_t sendTimeNs) {
    // Zero-filled, so the code byte and the checksum start at 0. The layout is type (0), code (1),
    // checksum (2-3), identifier (4-5), sequence (6-7), send time (8-15) and tracking value
    // (16-31).
    std::vector<std::uint8_t> message(kIcmpHeaderSize + kEchoPayloadSize, 0);
    message[0] = family == IpFamily::v4 ? kEchoRequestV4 : kEchoRequestV6;
    writeU16(&message[4], identity.identifier);
    writeU16(&message[6], sequence);
    writeI64(&message[8], sendTimeNs);
    std::copy(identity.tracking.begin(), identity.tracking.end(), message.begin() + 16);
    // Comes last because the sum covers the finished message with its own checksum field still
    // zero.
    if (family == IpFamily::v4) {
        writeU16(&message[2], internetChecksum(message));
    }
    return message;
}

std::optional<EchoReply> parseEchoReply(IpFamily family, std::span<const std::uint8_t> datagram,
                                        const EchoIdentity& identity) {
    if (family == IpFamily::v4) {
        // Raw IPv4 sockets hand over the IP header; its length field says
        // where ICMP begins (options make it longer than 20 bytes).
        if (datagram.size() < kMinIpv4HeaderSize || (datagram[0] >> 4) != 4) {
            return std::nullopt;
        }
        // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, 0x46 gives 24. A
        // length under 20 or past the datagram's end is rejected before subspan() uses it.
        const std::size_t headerSize = static_cast<std::size_t>(datagram[0] & 0x0f) * 4;
        if (headerSize < kMinIpv4HeaderSize || headerSize > datagram.size()) {
            return std::nullopt;
        }
        datagram = datagram.subspan(headerSize);
    }
    // Must precede the reads below. An IPv6 datagram comes here uncut, since raw ICMPv6 sockets
    // deliver no IP header.
    if (datagram.size() < kIcmpHeaderSize + kEchoPayloadSize) {
        return std::nullopt;
    }
    const std::uint8_t replyType = family == IpFamily::v4 ? kEchoReplyV4 : kEchoReplyV6;
    if (datagram[0] != replyType || readU16(&datagram[4]) != identity.identifier) {
        return std::nullopt;
    }
    return echoReplyFromPayload(readU16(&datagram[6]), datagram.subspan(kIcmpHeaderSize), identity);
}

std::optional<EchoReply> echoReplyFromPayload(std::uint16_t sequence, std::span<const std::uint8_t> payload,
                                              const EchoIdentity& identity) {
    // The size is tested first, so comparing bytes 8 to 23 can't read past the end. Bytes after
    // the first 24 are ignored.
    if (payload.size() < kEchoPayloadSize ||
        !std::equal(identity.tracking.begin(), identity.tracking.end(), payload.begin() + 8)) {
        return std::nullopt;
    }
    return EchoReply{sequence, readI64(payload.data())};
}

void AwaitedSequences::sent(std::uint16_t sequence) {
    if (awaited_.size() <= sequence) {
        awaited_.resize(static_cast<std::size_t>(sequence) + 1, false);
    }
    awaited_[sequence] = true;
}

bool AwaitedSequences::take(std::uint16_t sequence) {
    // The number comes from the reply, so it is checked against the size before it serves as an
    // index.
    if (sequence >= awaited_.size() || !awaited_[sequence]) {
        return false;
    }
    awaited_[sequence] = false;
    return true;
}

// 1,999,999 ns gives 1, and anything under a millisecond gives 0.
std::int64_t wholeMilliseconds(std::chrono::nanoseconds elapsed) { return elapsed.count() / 1'000'000; }

base::Result<EchoRun> EchoRun::create(const std::string& host, const HostLookup& lookup) {
    auto address = pickAddress(host, lookup);
    if (!address) {
        return address.failure();
    }
    return EchoRun(*address);
}

void EchoRun::start(engine::Engine& engine, const EchoSettings& settings, base::StopToken stop, Done done) const {
    const auto started = std::chrono::steady_clock::now();
    const EchoIdentity identity = newIdentity();
    auto transport = detail::openEchoTransport(engine, settings.route, address_, identity);
    // A failed open is also reported through `done`, on this thread and before start() returns, so
    // callers must be ready for that.
    if (!transport) {
        report(done, base::Result<EchoStats>(transport.failure()));
        return;
    }
    auto flight = std::make_shared<EchoFlight>(address_, settings, identity, std::move(*transport), started,
                                               std::move(stop), std::move(done));
    flight->step();
}

base::Result<EchoStats> EchoRun::run(const EchoSettings& settings, base::StopToken stop) const {
    // One thread carries the run; the caller waits on its own.
    engine::Engine engine(engine::EngineOptions{.threads = 1});
    return base::awaitReport<base::Result<EchoStats>>(
        [&](Done done) { start(engine, settings, std::move(stop), std::move(done)); });
}

void startPing(engine::Engine& engine, const std::string& host, std::chrono::milliseconds timeout, std::int64_t retries,
               const PingOptions& options, base::StopToken stop, PingDone done) {
    const EchoSettings settings = pingSettings(timeout, retries, options);
    // Either the lookup or the run reports, once.
    auto reply = std::make_shared<PingDone>(std::move(done));
    auto ended = [host, reply](base::Result<EchoStats> stats) {
        if (!stats) {
            report(*reply, base::Result<PingResult>(stats.failure().within("ping run")));
        } else if (stats->received == 0) {
            // Also the outcome of a run stopped before its first reply, since a stop yields counts
            // and not an error.
            report(*reply, base::Result<PingResult>(base::Error{"no reply from " + host, base::ErrorKind::Timeout}));
        } else {
            report(*reply, base::Result<PingResult>(PingResult{wholeMilliseconds(stats->meanRtt), packets(stats->sent),
                                                               packets(stats->received)}));
        }
    };
    if (auto literal = net::parseAddressLiteral(host)) {
        EchoRun(*literal).start(engine, settings, std::move(stop), std::move(ended));
        return;
    }
    if (host.find('\0') != std::string::npos) {
        report(*reply,
               base::Result<PingResult>(base::Error{std::string("ping: ") + kInvalidName, base::ErrorKind::Malformed}));
        return;
    }
    // The lookup has its own deadline and the run starts a fresh one, so with 5000 ms a named host
    // may take about ten seconds. The callback refers to the engine, which must still exist when
    // it runs.
    engine::lookUpHostAddresses(engine, host, options.lookup, base::deadlineAfter(timeout), stop,
                                [&engine, host, settings, stop, reply,
                                 ended = std::move(ended)](base::Result<std::vector<IpAddress>> found) mutable {
                                    auto address = chooseAddress(host, std::move(found));
                                    if (!address) {
                                        report(*reply, base::Result<PingResult>(address.failure().within("ping")));
                                        return;
                                    }
                                    EchoRun(*address).start(engine, settings, std::move(stop), std::move(ended));
                                });
}

base::Result<PingResult> PingHost(const std::string& host, std::chrono::milliseconds timeout, std::int64_t retries,
                                  const PingOptions& options, base::StopToken stop) {
    engine::Engine engine(engine::EngineOptions{.threads = 1});
    return base::awaitReport<base::Result<PingResult>>(
        [&](PingDone done) { startPing(engine, host, timeout, retries, options, std::move(stop), std::move(done)); });
}

} // namespace kestrune::check
