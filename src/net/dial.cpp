#include "net/dial.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "net/dial_os.h"
#include "net/sockets.h"

namespace kestrune::net {
namespace {

using Clock = std::chrono::steady_clock;

base::Error addressError(std::string_view address, std::string_view why) {
    return base::Error{"address " + std::string(address) + ": " + std::string(why), base::ErrorKind::Malformed};
}

// Ports are decimal with an optional sign; huge values saturate so that they
// still read as out of range rather than wrapping into a valid port.
// 64-bit on purpose: long is 32 bits on Windows, where the clamp below
// would overflow.
std::optional<std::int64_t> parsePort(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = std::min<std::int64_t>(value * 10 + (c - '0'), std::int64_t{1} << 30);
    }
    return negative ? -value : value;
}

} // namespace

base::Result<HostPort> splitHostPort(std::string_view address) {
    constexpr std::string_view kMissingPort = "missing port in address";
    constexpr std::string_view kTooManyColons = "too many colons in address";
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        return addressError(address, kMissingPort);
    }
    std::string_view host;
    std::size_t hostFrom = 0;
    std::size_t hostTo = 0;
    if (address.front() == '[') {
        const auto close = address.find(']');
        if (close == std::string_view::npos) {
            return addressError(address, "missing ']' in address");
        }
        if (close + 1 == address.size()) {
            return addressError(address, kMissingPort);
        }
        if (close + 1 != colon) {
            return addressError(address, address[close + 1] == ':' ? kTooManyColons : kMissingPort);
        }
        host = address.substr(1, close - 1);
        hostFrom = 1;
        hostTo = close + 1;
    } else {
        host = address.substr(0, colon);
        if (host.find(':') != std::string_view::npos) {
            return addressError(address, kTooManyColons);
        }
    }
    if (address.find('[', hostFrom) != std::string_view::npos) {
        return addressError(address, "unexpected '[' in address");
    }
    if (address.find(']', hostTo) != std::string_view::npos) {
        return addressError(address, "unexpected ']' in address");
    }
    return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

namespace netos {

base::Result<DialTarget> parseDialTarget(std::string_view address) {
    auto split = splitHostPort(address);
    if (!split) {
        return split.failure().within(kDialPrefix);
    }
    const auto port = parsePort(split->port);
    if (!port) {
        return base::Error{std::string(kDialPrefix) + ": lookup tcp/" + split->port + ": unknown port",
                           base::ErrorKind::Malformed};
    }
    if (*port < 0 || *port > 65535) {
        return base::Error{std::string(kDialPrefix) + ": address " + split->port + ": invalid port",
                           base::ErrorKind::Malformed};
    }
    net::startSockets();
    DialTarget target;
    // An empty host means this machine.
    target.host = split->host.empty() ? "127.0.0.1" : split->host;
    target.port = static_cast<int>(*port);
    if (auto literal = parseAddressLiteral(target.host)) {
        target.addresses.push_back(*literal);
    }
    return target;
}

base::Error lookupFailure(const std::string& host, const base::Error& cause) {
    return cause.within(std::string(kDialPrefix) + ": lookup " + host);
}

base::Error dialFailure(const IpAddress& address, int port, const base::Error& cause) {
    const std::string portText = std::to_string(port);
    const std::string host = numericHostText(address);
    const std::string where = address.isV4() ? host + ":" + portText : "[" + host + "]:" + portText;
    return cause.within(std::string(kDialPrefix) + " " + where);
}

Clock::time_point partialDeadline(Clock::time_point now, Clock::time_point deadline, std::size_t addressesLeft) {
    const auto left = deadline - now;
    auto share = left / static_cast<long>(addressesLeft);
    constexpr auto kSaneMinimum = std::chrono::seconds(2);
    if (share < kSaneMinimum) {
        share = std::min<Clock::duration>(left, kSaneMinimum);
    }
    return now + share;
}

} // namespace netos

} // namespace kestrune::net
