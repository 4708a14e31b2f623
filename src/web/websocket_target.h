#pragma once

// Where a ws or wss URL leads, shared by both WebSocket implementations.

#include <optional>
#include <string>

#include "base/result.h"
#include "net/host_port.h"

namespace kestrune::web {

struct WebSocketTarget {
    bool secure = false;
    net::HostPort endpoint;
    std::string hostHeader; // as written in the URL, port only when given
    std::string resource;   // path and query, at least "/"
    std::optional<net::HostPort> proxy;
};

// Fails with "malformed ws or wss URL" for anything but a ws or wss URL
// without user information; picks the proxy as web/proxy.h chooses it
// (the environment, else the machine's proxy).
base::Result<WebSocketTarget> webSocketTarget(const std::string& url);

// The error of an upgrade the server refused, naming its answer so that an
// operator can tell a wrong token (401) from a wrong path (404) or an
// overloaded backend (503): "websocket: bad handshake (401 Unauthorized)".
// Without a status (0) it is plain "websocket: bad handshake".
std::string badHandshake(int status);

} // namespace kestrune::web
