#pragma once

// Host facts the hello carries. None of these fails: each gives its fallback
// value ("unknown", empty, null) when its source is unavailable.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_info.h"
#include "protocol/types.h"

namespace kestrune::session {

std::string hostname();
std::string primaryLanIPv4();
std::optional<std::vector<std::string>> allLocalIPv4s();
protocol::AgentHelloRuntime collectRuntime();

// The same walks over a given interface list.
std::string primaryLanIPv4(const std::vector<host::NetInterface>& interfaces);
std::optional<std::vector<std::string>> allLocalIPv4s(const std::vector<host::NetInterface>& interfaces);

// ---- Public address ----

inline constexpr std::chrono::seconds kIPEchoTimeout{5};

struct ExternalIPOptions {
    // Asked all at once: the first address to come in is the answer (of
    // several in at the same moment, the one earliest in the list), and the
    // requests still running are then stopped and ended before the call
    // returns.
    std::vector<std::string> endpoints;
    // Each request's, connect to end of body; since all run at once it
    // bounds the whole probe.
    std::chrono::milliseconds timeout = kIPEchoTimeout;
    std::string trustedCaFile; // tests only: roots trusted instead of the system's (Linux)
};

// The three built-in endpoints.
std::vector<std::string> defaultIPEchoEndpoints();
// The endpoints a configured list names (comma-separated, blank entries
// ignored; an empty list asks none), or the built-in ones when no list is
// configured.
std::vector<std::string> ipEchoEndpoints(const std::optional<std::string>& configured);
std::vector<std::string> parseEndpointList(std::string_view text);
std::string fetchExternalIP(const ExternalIPOptions& options);

// Leading and trailing Unicode white space removed.
std::string trimUnicodeSpace(std::string_view text);

// True when `text` is one IPv4 address in dotted-decimal form or one IPv6
// address in its text form (RFC 4291 section 2.2, zone not allowed), and
// nothing else.
bool isAddressText(std::string_view text);

} // namespace kestrune::session
