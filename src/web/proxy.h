#pragma once

// Proxy selection shared by the WebSocket and HTTP clients. The standard
// environment variables come first: HTTP_PROXY / http_proxy for plain
// requests, HTTPS_PROXY / https_proxy for TLS ones (upper case first),
// NO_PROXY / no_proxy for exceptions. They are read once, by main at start
// (useProxyVariables); requests never look at the environment, so a changed
// one changes nothing. When neither proxy variable is set, the
// machine's own proxy applies where the system keeps one: on Windows the
// WinHTTP default ("netsh winhttp set proxy"), which is what a service sees,
// since a service gets no user's environment. Its bypass list then works as
// NO_PROXY does (and NO_PROXY still applies). Requests to the local host are
// never proxied.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::web {

struct ProxyEnvironment {
    std::string httpProxy;
    std::string httpsProxy;
    std::string noProxy;
    // Names without a dot go direct (the "<local>" entry of a bypass list).
    bool bypassPlainNames = false;

    // The variables the agent was started with (see useProxyVariables).
    static ProxyEnvironment fromVariables();
    // What requests use: the variables, else the machine's proxy.
    static ProxyEnvironment fromProcess();
};

// The proxy variables as `lookup` finds them (nullopt for an unset one):
// each upper-case name first, its lower-case form second, empty values
// counting as unset.
ProxyEnvironment proxyVariablesFrom(const std::function<std::optional<std::string>(const std::string& name)>& lookup);

// The proxy variables every request from now on takes: main sets them once
// at start, tests around a case. None until then.
void useProxyVariables(ProxyEnvironment variables);

// The machine-wide proxy as the system keeps it: WinHTTP's server list
// ("host:port", or per scheme "http=host:port;https=host:port") and its
// bypass list ("<local>;*.corp.example;10.*", ';' or space separated).
struct MachineProxy {
    std::string servers;
    std::string bypass;
};

// The machine's proxy, or none when it has none or the system keeps none
// (Linux: the environment is the only source).
std::optional<MachineProxy> machineProxy();

// The choice fromProcess() makes, given what it read: `variables` when either
// proxy variable is set, else `machine` with its bypass list added to the
// variables' NO_PROXY, else no proxy.
ProxyEnvironment chooseProxy(const ProxyEnvironment& variables, const std::optional<MachineProxy>& machine);

// The proxy URL ("http://host:port") for a request, or empty for a direct
// connection. `secure` selects the HTTPS variable (https and wss URLs);
// `host` is a name or an address literal without brackets; `port` the
// request's port.
std::optional<std::string> proxyFor(const ProxyEnvironment& env, bool secure, std::string_view host, int port);

} // namespace kestrune::web
