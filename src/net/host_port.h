#pragma once

#include <string>

namespace kestrune::net {

// A host and a port as the dialers take them.
struct HostPort {
    std::string host; // without brackets
    std::string port;
    // "host:port", an IPv6 literal in brackets.
    std::string joined() const { return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port; }
};

} // namespace kestrune::net
