#include "web/websocket_target.h"

#include "web/proxy.h"
#include "web/url.h"

namespace kestrune::web {
namespace {

// The reason phrases of the statuses a server or a proxy in front of it
// answers an upgrade with; the server's own phrase is not shown, since it is
// whatever the other end chose to write.
const char* reasonPhrase(int status) {
    switch (status) {
    case 101:
        return "Switching Protocols";
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 407:
        return "Proxy Authentication Required";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 426:
        return "Upgrade Required";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return nullptr;
    }
}

} // namespace

std::string badHandshake(int status) {
    if (status <= 0) {
        return "websocket: bad handshake";
    }
    const char* reason = reasonPhrase(status);
    const std::string named = reason != nullptr ? " " + std::string(reason) : std::string();
    return "websocket: bad handshake (" + std::to_string(status) + named + ")";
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
    if (proxyURL) {
        const auto proxy = parseURL(*proxyURL);
        if (!proxy || proxy->host.empty() || (proxy->scheme != "http" && proxy->scheme != "https")) {
            return base::Error{"proxyconnect tcp: malformed proxy URL"};
        }
        target.proxy = net::HostPort{proxy->host, proxy->port.empty() ? "80" : proxy->port};
    }
    return target;
}

} // namespace kestrune::web
