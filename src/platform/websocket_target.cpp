/*
 * Splits a ws or wss URL into the endpoint to dial, the Host header and the request resource, then
 * asks the process environment for a proxy. That lookup comes last because it needs the defaulted
 * port.
 */
#include "platform/websocket_target.h"

#include "platform/proxy.h"
#include "platform/url.h"

namespace kestrune::platform {

std::string HostPort::joined() const {
    // A colon marks an IPv6 literal: ::1 with port 443 gives [::1]:443, keeping address and port
    // apart.
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

base::Result<WebSocketTarget> webSocketTarget(const std::string& url) {
    const auto parts = parseURL(url);
    if (!parts || (parts->scheme != "ws" && parts->scheme != "wss") || parts->hasUserinfo || parts->host.empty()) {
        return base::Error{"malformed ws or wss URL"};
    }
    WebSocketTarget target;
    target.secure = parts->scheme == "wss";
    target.endpoint.host = parts->host;
    target.endpoint.port = parts->port.empty() ? (target.secure ? "443" : "80") : parts->port;
    if (std::stoi(target.endpoint.port) > 65535) {
        return base::Error{"malformed ws or wss URL"};
    }
    target.hostHeader = parts->host.find(':') != std::string::npos ? "[" + parts->host + "]" : parts->host;
    if (!parts->port.empty()) {
        target.hostHeader += ":" + parts->port;
    }
    target.resource = parts->path.empty() ? "/" : parts->path;
    if (parts->hasQuery) {
        target.resource += "?" + parts->rawQuery;
    }
    const auto proxyURL =
        proxyFor(ProxyEnvironment::fromProcess(), target.secure, parts->host, std::stoi(target.endpoint.port));
    // Without a proxy, target.proxy stays empty and the caller dials the endpoint directly.
    if (proxyURL) {
        const auto proxy = parseURL(*proxyURL);
        if (!proxy || proxy->host.empty() || (proxy->scheme != "http" && proxy->scheme != "https")) {
            return base::Error{"proxyconnect tcp: malformed proxy URL"};
        }
        target.proxy = HostPort{proxy->host, proxy->port.empty() ? "80" : proxy->port};
    }
    return target;
}

} // namespace kestrune::platform
