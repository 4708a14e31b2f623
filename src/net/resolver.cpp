#include "net/resolver.h"

#include "net/lookup_pool.h"

namespace kestrune::net {

std::optional<IpAddress> parseAddressLiteral(const std::string& text) {
    // A plain dotted quad, the common case, needs no call into the resolver
    // library; the system reads the rarer forms (IPv6, zones, short IPv4).
    if (text.find(':') == std::string::npos) {
        if (auto v4 = IpAddress::parse(text)) {
            return v4;
        }
    }
    if (text.empty()) {
        return std::nullopt;
    }
    auto literal = systemLookup(text, true);
    if (!literal.answered() || literal.addresses.empty()) {
        return std::nullopt;
    }
    return literal.addresses.front();
}

NameLookup resolveName(const std::string& host) { return systemLookup(host, false); }

base::Result<std::vector<IpAddress>> lookupHost(const std::string& name) {
    auto lookup = resolveName(name);
    if (!lookup.answered()) {
        return base::Error{"lookup " + name + ": " + lookupCause(lookup)};
    }
    if (lookup.addresses.empty()) {
        return base::Error{"lookup " + name + ": no address"};
    }
    return std::move(lookup.addresses);
}

base::Result<std::string> reverseLookup(const std::string& ip, std::chrono::milliseconds limit, base::StopToken stop) {
    // A network sweep looks names up a few at a time (four workers unless
    // configured otherwise); sixteen threads serve that without a queue, and
    // a resolver that hangs holds no more than those.
    static net::LookupPool pool(16);
    const auto address = parseAddressLiteral(ip);
    if (!address) {
        return base::Error{"lookup " + ip + ": not an IP address", base::ErrorKind::Malformed};
    }
    auto lookup = net::waitForLookup(
        pool, [address = *address] { return systemNameOf(address); }, base::deadlineAfter(limit), stop);
    switch (lookup.end) {
    case net::LookupEnd::Answered:
        if (!*lookup.answer) {
            return base::Error{"lookup " + ip + ": " + lookup.answer->error()};
        }
        return std::move(*lookup.answer);
    case net::LookupEnd::TimedOut:
        return base::Error{"lookup " + ip + ": timed out", base::ErrorKind::Timeout};
    case net::LookupEnd::Stopped:
        break;
    }
    return base::Error{"lookup " + ip + ": canceled", base::ErrorKind::Cancelled};
}

} // namespace kestrune::net
