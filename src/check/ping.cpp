#include "check/ping.h"

#include "check/ping_route.h"

#include <algorithm>
#include <climits>
#include <random>

namespace kestrune::check {
namespace {

using platform::HostAddress;
using platform::IpFamily;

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
    std::uint32_t sum = 0;
    std::size_t i = 0;
    for (; i + 1 < data.size(); i += 2) {
        sum += readU16(&data[i]);
    }
    if (i < data.size()) {
        sum += static_cast<std::uint32_t>(data[i]) << 8;
    }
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
    identity.tracking[6] = static_cast<std::uint8_t>((identity.tracking[6] & 0x0f) | 0x40); // version 4
    identity.tracking[8] = static_cast<std::uint8_t>((identity.tracking[8] & 0x3f) | 0x80); // RFC 4122 variant
    return identity;
}

base::Result<HostAddress> pickAddress(const std::string& host, const HostLookup& lookup) {
    if (auto literal = platform::parseHostAddress(host)) {
        return *literal;
    }
    if (host.find('\0') != std::string::npos) {
        return base::Error{"lookup: invalid host name"};
    }
    auto found = lookup ? lookup(host) : platform::lookupHost(host);
    if (!found) {
        return base::Error{found.error()};
    }
    if (found->empty()) {
        return base::Error{"lookup " + host + ": no address"};
    }
    const auto v4 = std::find_if(found->begin(), found->end(),
                                 [](const HostAddress& address) { return address.family == IpFamily::v4; });
    return v4 != found->end() ? *v4 : found->front();
}

std::string packets(int count) { return std::to_string(count) + " packets"; }

} // namespace

std::vector<std::uint8_t> buildEchoRequest(IpFamily family, const EchoIdentity& identity, std::uint16_t sequence,
                                           std::int64_t sendTimeNs) {
    std::vector<std::uint8_t> message(kIcmpHeaderSize + kEchoPayloadSize, 0);
    message[0] = family == IpFamily::v4 ? kEchoRequestV4 : kEchoRequestV6;
    writeU16(&message[4], identity.identifier);
    writeU16(&message[6], sequence);
    writeI64(&message[8], sendTimeNs);
    std::copy(identity.tracking.begin(), identity.tracking.end(), message.begin() + 16);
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
        const std::size_t headerSize = static_cast<std::size_t>(datagram[0] & 0x0f) * 4;
        if (headerSize < kMinIpv4HeaderSize || headerSize > datagram.size()) {
            return std::nullopt;
        }
        datagram = datagram.subspan(headerSize);
    }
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
    if (sequence >= awaited_.size() || !awaited_[sequence]) {
        return false;
    }
    awaited_[sequence] = false;
    return true;
}

std::int64_t wholeMilliseconds(std::chrono::nanoseconds elapsed) { return elapsed.count() / 1'000'000; }

base::Result<EchoRun> EchoRun::create(const std::string& host, const HostLookup& lookup) {
    auto address = pickAddress(host, lookup);
    if (!address) {
        return base::Error{address.error()};
    }
    return EchoRun(*address);
}

base::Result<EchoStats> EchoRun::run(const EchoSettings& settings, base::StopToken stop) const {
    using SteadyClock = std::chrono::steady_clock;
    const auto started = SteadyClock::now();
    const auto deadline = started + settings.timeout;

    const EchoIdentity identity = newIdentity();
    auto transport = detail::openEchoTransport(settings.route, address_, identity);
    if (!transport) {
        return base::Error{transport.error()};
    }
    auto& route = **transport;
    AwaitedSequences awaited;
    EchoStats stats;
    std::chrono::nanoseconds rttSum{0};
    auto nextSend = started;

    while (stats.received < settings.count && !stop.stop_requested()) {
        const auto now = SteadyClock::now();
        if (now >= deadline) {
            break;
        }
        if (stats.sent < settings.count && now >= nextSend) {
            const auto sequence = static_cast<std::uint16_t>(stats.sent);
            const auto request = buildEchoRequest(address_.family, identity, sequence, detail::wallClockNs());
            if (auto sent = route.send(sequence, request, deadline); !sent) {
                return base::Error{sent.error()};
            }
            awaited.sent(sequence);
            ++stats.sent;
            nextSend += settings.interval;
        }
        if (stats.sent == settings.count && route.settled()) {
            break; // every request has ended: nothing more can be counted
        }
        const auto wakeAt = stats.sent < settings.count ? std::min(deadline, nextSend) : deadline;
        auto heard = route.next(wakeAt, stop);
        if (!heard) {
            return base::Error{heard.error()};
        }
        if (heard->state != detail::EchoTransport::Wait::heard || !heard->reply ||
            !awaited.take(heard->reply->sequence)) {
            continue;
        }
        // A wall clock stepped back between send and arrival would give a
        // negative time; such a reply still counts, as an instant one.
        rttSum += std::chrono::nanoseconds(std::max<std::int64_t>(0, heard->arrivedNs - heard->reply->sendTimeNs));
        ++stats.received;
        stats.meanRtt = rttSum / stats.received;
    }
    return stats;
}

base::Result<PingResult> PingHost(const std::string& host, std::chrono::milliseconds timeout,
                                      std::int64_t retries, const PingOptions& options, base::StopToken stop) {
    auto run = EchoRun::create(host, options.lookup);
    if (!run) {
        return base::Error{"ping: " + run.error()};
    }
    EchoSettings settings;
    settings.count = static_cast<int>(std::clamp<std::int64_t>(retries, 0, INT_MAX - 1) + 1);
    settings.timeout = timeout;
    settings.interval = options.interval;
    settings.route = options.route;
    auto stats = run->run(settings, stop);
    if (!stats) {
        return base::Error{"ping run: " + stats.error()};
    }
    if (stats->received == 0) {
        return base::Error{"no reply from " + host};
    }
    return PingResult{wholeMilliseconds(stats->meanRtt), packets(stats->sent), packets(stats->received)};
}

} // namespace kestrune::check
