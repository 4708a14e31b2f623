#pragma once

// The one request/response step each platform's transport implements; the
// redirect walk, the checks of the URL and the error texts around it live in
// http_client.cpp and are the same everywhere.

#include <cstddef>
#include <functional>
#include <string>

#include "web/http_url.h"
#include "base/result.h"
#include "base/stop.h"
#include "base/sync.h"

namespace kestrune::web::http {

inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";
inline constexpr const char* kCanceled = "context canceled";
inline constexpr const char* kUserAgent = "Kestrune-Agent/1.0";

// Connection set-up limits of the shared client; the exchange's own deadline
// cuts them shorter.
inline constexpr auto kConnectLimit = std::chrono::seconds(30);
inline constexpr auto kTlsHandshakeLimit = std::chrono::seconds(10);
inline constexpr auto kKeepAliveInterval = std::chrono::seconds(30);
inline constexpr auto kIdleConnectionLimit = std::chrono::seconds(90);

// Owned by value: an exchange outlives the call that starts it.
struct Exchange {
    std::string method;
    Url url;
    base::Clock::time_point deadline;
    bool readBody;
    std::size_t maxBodyBytes;
    base::StopToken stop;
    std::string trustedCaFile;
    bool lean; // see HttpRequest::lean
};

struct Head {
    int statusCode = 0;
    std::string location;             // empty when the response has none
    std::string body;                 // read only for a final response when asked for
    base::Clock::time_point headAt{}; // when the head had arrived
};

bool isRedirectStatus(int code);

// Whether the body of a response with this head is read: only for a final
// response (not a redirect that will be followed), and only when asked for.
inline bool wantsBody(const Exchange& exchange, int statusCode, const std::string& location) {
    return exchange.readBody && !(isRedirectStatus(statusCode) && !location.empty());
}

using HeadDone = std::function<void(base::Result<Head>)>;

// Sends one request and reads the response head (and the body when wanted),
// then calls `done` exactly once with the head or the error. The error is the
// cause alone: kDeadlineExceeded once the deadline has passed, kCanceled when
// the stop token stopped the exchange. Starting takes no lookup and no
// connect on the caller's thread: `done` runs on the transport's own thread,
// or on the caller's before this returns when the outcome is known at once
// (and for lean exchanges, which are served on the caller's thread).
void startSendOnce(Exchange exchange, HeadDone done);

#ifndef _WIN32
// Linux has two transports behind startSendOnce: libcurl's multi interface
// (loaded on first use) and the lean one on the WebSocket client's
// Boost.Beast and OpenSSL stack, which serves lean exchanges and blocks its
// caller.
void startSendOnceWithCurl(Exchange exchange, HeadDone done);
base::Result<Head> sendOnceLean(const Exchange& exchange);
#endif

} // namespace kestrune::web::http
