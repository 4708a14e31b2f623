#pragma once

// The agent's one HTTP client (libcurl on Linux, WinHTTP on Windows), used by
// the HTTP check and the IP-echo probe.
//
// Redirects are followed by this facility itself, at most 10 of them: after
// 301, 302 and 303 the next request is a GET (a HEAD stays a HEAD), after 307
// and 308 the method is kept; the tenth redirect response ends the exchange
// with the error "stopped after 10 redirects". Proxies come from the standard
// environment variables (http_proxy / HTTP_PROXY, https_proxy / HTTPS_PROXY,
// no_proxy / NO_PROXY), never for the local host. TLS verifies the chain
// against the system roots and the host name.
//
// Errors read `Get "http://host/path": cause` (the method in Go's spelling:
// first letter upper case, the rest lower case), with "context deadline
// exceeded" as the cause when the time limit ends the exchange.

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>

#include "platform/result.h"

namespace kestrune::platform {

struct HttpRequest {
    std::string method = "GET"; // sent exactly as written; "HEAD" sends no body request
    std::string url;
    // Covers the whole exchange: resolution, connection, TLS, every redirect
    // and, when the body is read, the body.
    std::chrono::milliseconds timeout{30000};
    // The exchange normally ends at the final response head; the body is
    // downloaded only when asked for, and at most maxBodyBytes of it.
    bool readBody = false;
    std::size_t maxBodyBytes = 64 * 1024;
    std::stop_token stop;
};

struct HttpResponse {
    int statusCode = 0;
    std::string body; // only when readBody was set
};

Result<HttpResponse> httpRequest(const HttpRequest& request);

} // namespace kestrune::platform
