#include "platform/net/dial.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/deadline_call.h"
#include "platform/net/dial_os.h"
#include "platform/net/sockets.h"

namespace kestrune::platform {
namespace {

using Clock = std::chrono::steady_clock;

base::Error addressError(std::string_view address, std::string_view why) {
    return base::Error{"address " + std::string(address) + ": " + std::string(why)};
}

// Ports are decimal with an optional sign; huge values saturate so that they
// still read as out of range rather than wrapping into a valid port.
// 64-bit on purpose: long is 32 bits on Windows, where the clamp below
// would overflow.
std::optional<std::int64_t> parsePort(std::string_view text) {
    if (text.empty()) {
        // An empty port, as in "host:", counts as port 0.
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
        // Clamped after each digit, so "99999999999" ends at 1073741824 and the next
        // multiplication cannot overflow. The loop still reads on, so a letter after many digits
        // is rejected.
        value = std::min<std::int64_t>(value * 10 + (c - '0'), std::int64_t{1} << 30);
    }
    return negative ? -value : value;
}

// The resolver cannot be interrupted, so a lookup that outlasts the limit is
// left to finish on its own thread.
base::Result<std::vector<netos::Endpoint>> lookupWithin(const std::string& host, int port, Clock::time_point deadline,
                                                        const base::StopToken& stop) {
    auto lookup = base::callWithin([host, port] { return netos::lookupEndpoints(host, port); }, deadline, stop);
    switch (lookup.end()) {
    case base::CallEnd::Returned:
        return std::move(lookup).value();
    case base::CallEnd::NotStarted:
        return netos::lookupEndpoints(host, port);
    case base::CallEnd::Threw:
        return base::Error{lookup.failure()};
    case base::CallEnd::Stopped:
        return base::Error{netos::kCanceled};
    case base::CallEnd::TimedOut:
        break;
    }
    return base::Error{netos::kTimeout};
}

} // namespace

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.release();
    }
    return *this;
}

void TcpConnection::close() noexcept {
    if (handle_ != kNone) {
        netos::closeSocket(handle_);
        handle_ = kNone;
    }
}

// Splits at the last colon. A host that contains colons must stand in brackets, which are removed;
// the port is returned unchecked and may be empty.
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
        // The port's colon must follow the bracket directly. In "[::1]:80" the bracket is at 4 and
        // the colon at 5. "[::1]:80:90" has its last colon at 8 and is told of too many colons;
        // "[::1]x:80" is told of a missing port.
        if (close + 1 != colon) {
            return addressError(address, address[close + 1] == ':' ? kTooManyColons : kMissingPort);
        }
        host = address.substr(1, close - 1);
        // The searches for stray brackets below start past the legitimate pair.
        hostFrom = 1;
        hostTo = close + 1;
    } else {
        host = address.substr(0, colon);
        // "::1:80" ends up here: the host would be "::1", and where the port begins is ambiguous.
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
        return base::Error{std::string(kDialPrefix) + ": " + split.error()};
    }
    const auto port = parsePort(split->port);
    if (!port) {
        return base::Error{std::string(kDialPrefix) + ": lookup tcp/" + split->port + ": unknown port"};
    }
    if (*port < 0 || *port > 65535) {
        return base::Error{std::string(kDialPrefix) + ": address " + split->port + ": invalid port"};
    }
    net::startSockets();
    DialTarget target;
    // An empty host means this machine.
    target.host = split->host.empty() ? "127.0.0.1" : split->host;
    target.port = static_cast<int>(*port);
    target.endpoints = numericEndpoints(target.host, target.port);
    return target;
}

std::string lookupFailure(const std::string& host, std::string_view cause) {
    return std::string(kDialPrefix) + ": lookup " + host + ": " + std::string(cause);
}

std::string dialFailure(const Endpoint& endpoint, int port, std::string_view cause) {
    const std::string portText = std::to_string(port);
    const std::string where = endpoint.v6 ? "[" + endpoint.ip + "]:" + portText : endpoint.ip + ":" + portText;
    return std::string(kDialPrefix) + " " + where + ": " + std::string(cause);
}

std::vector<Endpoint> numericEndpoints(const std::string& host, int port) {
    auto found = resolveEndpoints(host, port, Resolve::LiteralOnly);
    return found ? std::move(found).value() : std::vector<Endpoint>{};
}

base::Result<std::vector<Endpoint>> lookupEndpoints(const std::string& host, int port) {
    return resolveEndpoints(host, port, Resolve::AskResolver);
}

base::Result<TcpConnection> connectEndpoint(const Endpoint& endpoint, Clock::time_point deadline, base::StopToken stop) {
    // A stop is noticed within this time while a connection attempt waits.
    constexpr auto kStopPoll = std::chrono::milliseconds(50);
    auto begun = beginConnect(endpoint);
    if (!begun) {
        return base::Error{begun.error()};
    }
    if (!begun->pending) {
        return std::move(begun->connection);
    }
    const auto handle = begun->connection.handle();
    for (;;) {
        if (stop.stop_requested()) {
            return base::Error{kCanceled};
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            return base::Error{kTimeout};
        }
        const auto ended = waitConnectEnded(handle, std::min<Clock::duration>(deadline - now, kStopPoll));
        if (!ended) {
            return base::Error{ended.error()};
        }
        if (*ended) {
            break;
        }
    }
    if (const int error = pendingConnectError(handle); error != 0) {
        return base::Error{"connect: " + socketErrorText(error)};
    }
    return std::move(begun->connection);
}

// Gives each address an equal share, but at least two seconds while that much time is left. With
// 10 s left, 4 addresses get 2.5 s each, while with 10 addresses the share of 1 s is raised to 2
// s. The result never lies past `deadline`, and a deadline already past comes back as it is.
// `addressesLeft` must not be 0, as it is the divisor.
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

base::Result<TcpConnection> dialTCP(std::string_view address, std::chrono::nanoseconds limit, base::StopToken stop) {
    const auto deadline = Clock::now() + limit;
    auto target = netos::parseDialTarget(address);
    if (!target) {
        return base::Error{target.error()};
    }
    auto& endpoints = target->endpoints;
    if (endpoints.empty()) {
        auto looked = lookupWithin(target->host, target->port, deadline, stop);
        if (!looked) {
            return base::Error{netos::lookupFailure(target->host, looked.error())};
        }
        endpoints = std::move(looked.value());
        if (endpoints.empty()) {
            return base::Error{netos::lookupFailure(target->host, "no such host")};
        }
    }

    std::optional<base::Error> firstError;
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        const auto now = Clock::now();
        if (stop.stop_requested() || now >= deadline) {
            if (!firstError) {
                firstError = base::Error{netos::dialFailure(endpoints[i], target->port,
                                                            stop.stop_requested() ? netos::kCanceled : netos::kTimeout)};
            }
            break;
        }
        auto connection =
            netos::connectEndpoint(endpoints[i], netos::partialDeadline(now, deadline, endpoints.size() - i), stop);
        if (connection) {
            return connection;
        }
        if (!firstError) {
            firstError = base::Error{netos::dialFailure(endpoints[i], target->port, connection.error())};
        }
    }
    return std::move(*firstError);
}

} // namespace kestrune::platform
