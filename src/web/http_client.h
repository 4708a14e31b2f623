#pragma once

// The agent's one HTTP client (libcurl on Linux, WinHTTP on Windows), used by
// the HTTP check and the IP-echo probe. Safe to call from any number of
// threads at once; the connection cache is shared by all callers. On Linux,
// libcurl is loaded at run time (prepareHttpClient, else the first exchange
// that needs it), so an agent starts without it; lean exchanges (see
// HttpRequest::lean) never need it.
//
// Redirects are followed by this facility itself, at most 10 of them: after
// 301, 302 and 303 the next request is a GET (a HEAD stays a HEAD), after 307
// and 308 the method is kept; the tenth redirect response ends the exchange
// with the error "stopped after 10 redirects". A redirect without a Location
// is the final response. Proxies come from the standard environment variables
// (http_proxy / HTTP_PROXY, https_proxy / HTTPS_PROXY, no_proxy / NO_PROXY),
// else from the machine's WinHTTP proxy on Windows (web/proxy.h), never
// for the local host. TLS verifies the chain against the system roots
// and the host name.
//
// Errors read `Get "http://host/path": cause` (the method in Go's spelling:
// first letter as written, the rest lower case; the URL of the request that
// failed, with any password shown as "***"), with "context deadline exceeded"
// as the cause when the time limit ends the exchange and "context canceled"
// when the stop token does. A URL that cannot be parsed gives
// `parse "url": cause`, a method that is not an HTTP token
// `invalid method "m"`.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "base/result.h"
#include "base/stop.h"

namespace kestrune::web {

struct HttpRequest {
    std::string method = "GET"; // sent exactly as written; "HEAD" asks for the head only
    std::string url;
    // Covers the whole exchange: resolution, connection, TLS, every redirect
    // and, when the body is read, the body.
    std::chrono::milliseconds timeout{30000};
    // The exchange normally ends at the final response head; the body is
    // downloaded only when asked for, and at most maxBodyBytes of it (a
    // longer body fails the exchange).
    bool readBody = false;
    std::size_t maxBodyBytes = 64 * 1024;
    base::StopToken stop;
    // Tests only: a PEM file of roots trusted instead of the system's (Linux;
    // on Windows the system store decides, so tests add their root there).
    std::string trustedCaFile;
    // Linux: serves the exchange on the Boost.Beast and OpenSSL stack the
    // WebSocket session already has in memory instead of libcurl, whose
    // dependencies cost an agent several MiB once loaded. For the agent's own
    // small lookups: HTTP/1.1, one connection per exchange, no compression.
    // Everything above holds for it as well. Ignored on Windows, where
    // WinHTTP is part of the system and always in memory.
    bool lean = false;
};

struct HttpResponse {
    int statusCode = 0;
    std::string body; // only when readBody was set
    // When the final head arrived: where a check's latency ends. `done` may
    // run a little later, once a short unwanted body has been read to keep
    // the connection.
    std::chrono::steady_clock::time_point headAt{};
};

using HttpDone = std::function<void(base::Result<HttpResponse>)>;

// Starts the exchange and returns: `done` is called exactly once with its
// outcome, on the HTTP client's own thread (keep it short: every exchange in
// flight is driven by that thread), or on the caller's before this returns
// when the request is refused at once. Starting does no name lookup and no
// connect on the caller's thread, so an exchange in flight holds memory and
// a socket, never a thread. A lean request is the exception: it is served on
// the caller's thread, which it blocks.
void startHttpRequest(const HttpRequest& request, HttpDone done);

// Starts the exchange and waits for its outcome.
base::Result<HttpResponse> httpRequest(const HttpRequest& request);

// Sets the client up ahead of its first exchange (Linux: libcurl loaded, what
// its transfers share set up, the system's roots parsed), so the first checks
// after start pay for none of it. It starts no thread: the client's threads
// start with the first exchange that needs each (Linux: one for plain HTTP,
// HTTPS ones as the load asks for them; Windows: the expiry thread). The
// error is for the log: the agent runs on, and each exchange that needs what
// failed reports it itself.
base::Status prepareHttpClient();

} // namespace kestrune::web
