#include "check/ping_route.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "base/log.h"
#include "platform/icmp_echo.h"

namespace kestrune::check::detail {
namespace {

using platform::HostAddress;
using platform::IpFamily;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kIcmpHeaderSize = 8;
constexpr std::size_t kReceiveBufferSize = 65536;

class RawSocketTransport final : public EchoTransport {
public:
    RawSocketTransport(platform::RawIcmpSocket socket, const HostAddress& address, const EchoIdentity& identity)
        : socket_(std::move(socket)), address_(address), identity_(identity), buffer_(kReceiveBufferSize) {}

    base::Status send(std::uint16_t, std::span<const std::uint8_t> request, SteadyClock::time_point) override {
        return socket_.sendTo(address_, request);
    }

    base::Result<Heard> next(SteadyClock::time_point deadline, base::StopToken stop) override {
        auto got = socket_.receive(buffer_, deadline, stop);
        if (!got) {
            return base::Error{got.error()};
        }
        switch (got->state) {
        case platform::RawIcmpSocket::Wait::timeout:
            return Heard{Wait::timeout, std::nullopt, 0};
        case platform::RawIcmpSocket::Wait::stopped:
            return Heard{Wait::stopped, std::nullopt, 0};
        case platform::RawIcmpSocket::Wait::data:
            break;
        }
        const std::int64_t arrivedNs = wallClockNs();
        return Heard{Wait::heard, parseEchoReply(address_.family, std::span(buffer_.data(), got->size), identity_),
                     arrivedNs};
    }

    // Any message may still come, up to the run's time limit.
    bool settled() const override { return false; }

private:
    platform::RawIcmpSocket socket_;
    HostAddress address_;
    EchoIdentity identity_;
    std::vector<std::uint8_t> buffer_;
};

// The system sends each request with its own identifier and sequence and
// matches the reply to it; the payload it echoes still passes the engine's
// payload rule, and the request's number stands in for the sequence.
class SystemEchoTransport final : public EchoTransport {
public:
    SystemEchoTransport(platform::SystemEcho echo, const HostAddress& address, const EchoIdentity& identity)
        : echo_(std::move(echo)), address_(address), identity_(identity) {}

    base::Status send(std::uint16_t sequence, std::span<const std::uint8_t> request,
                      SteadyClock::time_point deadline) override {
        const auto limit = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
        return echo_.send(address_, sequence, request.subspan(std::min(kIcmpHeaderSize, request.size())),
                          kEchoHopLimit, std::max(limit, std::chrono::milliseconds(1)));
    }

    base::Result<Heard> next(SteadyClock::time_point deadline, base::StopToken stop) override {
        auto ended = echo_.wait(deadline, stop);
        if (!ended) {
            return base::Error{ended.error()};
        }
        switch (ended->state) {
        case platform::SystemEcho::Wait::timeout:
            return Heard{Wait::timeout, std::nullopt, 0};
        case platform::SystemEcho::Wait::stopped:
            return Heard{Wait::stopped, std::nullopt, 0};
        case platform::SystemEcho::Wait::ended:
            break;
        }
        const std::int64_t arrivedNs = wallClockNs();
        Heard heard{Wait::heard, std::nullopt, arrivedNs};
        if (ended->echoed) {
            heard.reply = echoReplyFromPayload(ended->tag, *ended->echoed, identity_);
        }
        return heard;
    }

    bool settled() const override { return echo_.pending() == 0; }

private:
    platform::SystemEcho echo_;
    HostAddress address_;
    EchoIdentity identity_;
};

base::Result<std::unique_ptr<EchoTransport>> openRawSocket(const HostAddress& address, const EchoIdentity& identity) {
    auto socket = platform::RawIcmpSocket::open(address.family);
    if (!socket) {
        return base::Error{socket.error()};
    }
    if (auto hops = socket->setHopLimit(kEchoHopLimit); !hops) {
        return base::Error{hops.error()};
    }
    if (auto filtered = socket->keepOnlyEchoReplies(identity.identifier); !filtered) {
        return base::Error{filtered.error()};
    }
    return std::unique_ptr<EchoTransport>(new RawSocketTransport(std::move(*socket), address, identity));
}

base::Result<std::unique_ptr<EchoTransport>> openSystemEcho(const HostAddress& address, const EchoIdentity& identity) {
    auto echo = platform::SystemEcho::open(address.family);
    if (!echo) {
        return base::Error{echo.error()};
    }
    return std::unique_ptr<EchoTransport>(new SystemEchoTransport(std::move(*echo), address, identity));
}

// Once per family and process: an agent without the privilege would
// otherwise say it on every probe.
void noteFallback(IpFamily family, const std::string& rawError) {
    static std::atomic<bool> said[2] = {false, false};
    if (!said[family == IpFamily::v4 ? 0 : 1].exchange(true)) {
        base::logLine(std::string("ping: raw ") + (family == IpFamily::v4 ? "ICMP" : "ICMPv6") +
                      " socket unavailable (" + rawError + "); using the system's echo service");
    }
}

} // namespace

std::int64_t wallClockNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

base::Result<std::unique_ptr<EchoTransport>> openEchoTransport(EchoRoute route, const HostAddress& address,
                                                               const EchoIdentity& identity) {
    switch (route) {
    case EchoRoute::rawSocket:
        return openRawSocket(address, identity);
    case EchoRoute::systemEcho:
        return openSystemEcho(address, identity);
    case EchoRoute::automatic:
        break;
    }
    auto raw = openRawSocket(address, identity);
    if (raw) {
        return raw;
    }
    auto system = openSystemEcho(address, identity);
    if (!system) {
        return raw;
    }
    noteFallback(address.family, raw.error());
    return system;
}

} // namespace kestrune::check::detail
