#pragma once

// Names to addresses and back through the system resolver. The calls here
// block for as long as the resolver takes; nothing calls them but the lookup
// pools (lookup_pool.h), so no caller waits past its limit or a stop.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/stop.h"
#include "net/ip_address.h"

namespace kestrune::net {

// An address literal: IPv4 (with the short forms the system reads, such as
// "127.1"), or IPv6 with an optional zone ("fe80::1%eth0"). Never asks a name
// service; nullopt when the text is not one.
std::optional<IpAddress> parseAddressLiteral(const std::string& text);

// What the system resolver answered for a name.
struct NameLookup {
    std::vector<IpAddress> addresses; // IPv4 and IPv6, in the resolver's order
    int failure = 0;                  // the resolver's code (getaddrinfo, GetAddrInfoW); 0 when it answered
    int systemError = 0;              // errno, where the code says the cause is a system error
    bool answered() const { return failure == 0; }
};

// Asks the system resolver for the addresses of `host`.
NameLookup resolveName(const std::string& host);

// The resolver's own wording of a failed lookup ("Name or service not
// known"), without a closing full stop.
std::string lookupCause(const NameLookup& failed);

// The addresses of `name`, or "lookup NAME: cause" ("lookup NAME: no
// address" when the resolver answered with none).
base::Result<std::vector<IpAddress>> lookupHost(const std::string& name);

// The first name the system resolver gives for the address text `ip` (a PTR
// lookup, or the hosts file), exactly as the resolver writes it. Fails when
// the text is not an address, no name is found, `limit` passes first
// ("timed out") or `stop` is requested ("canceled"). Lookups share a small
// pool of threads; one the resolver cannot abandon finishes there on its own
// and its answer is dropped.
base::Result<std::string> reverseLookup(const std::string& ip, std::chrono::milliseconds limit,
                                        base::StopToken stop = {});

// The system calls under the above, one per target. `literalOnly` reads
// address literals without asking any name service; the name's error is the
// resolver's cause alone.
NameLookup systemLookup(const std::string& host, bool literalOnly);
base::Result<std::string> systemNameOf(const IpAddress& address);

} // namespace kestrune::net
