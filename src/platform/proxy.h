#pragma once

// Proxy selection from the standard environment variables, shared by the
// WebSocket and HTTP clients: HTTP_PROXY / http_proxy for plain requests,
// HTTPS_PROXY / https_proxy for TLS ones (upper case first), NO_PROXY /
// no_proxy for exceptions. Requests to the local host are never proxied.

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::platform {

struct ProxyEnvironment {
    std::string httpProxy;
    std::string httpsProxy;
    std::string noProxy;

    static ProxyEnvironment fromProcess();
};

// The proxy URL ("http://host:port") for a request, or empty for a direct
// connection. `secure` selects the HTTPS variable (https and wss URLs);
// `host` is a name or an address literal without brackets; `port` the
// request's port.
std::optional<std::string> proxyFor(const ProxyEnvironment& env, bool secure, std::string_view host, int port);

} // namespace kestrune::platform
