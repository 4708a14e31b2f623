#pragma once

// The one request/response step each platform's transport implements; the
// redirect walk, the checks of the URL and the error texts around it live in
// http_client.cpp and are the same everywhere.

#include <cstddef>
#include <string>

#include "platform/http_url.h"
#include "base/result.h"
#include "base/stop.h"
#include "base/sync.h"

namespace kestrune::platform::http {

inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";
inline constexpr const char* kCanceled = "context canceled";
inline constexpr const char* kUserAgent = "Kestrune-Agent/1.0";

// Connection set-up limits of the shared client; the exchange's own deadline
// cuts them shorter.
inline constexpr auto kConnectLimit = std::chrono::seconds(30);
inline constexpr auto kTlsHandshakeLimit = std::chrono::seconds(10);
inline constexpr auto kKeepAliveInterval = std::chrono::seconds(30);
inline constexpr auto kIdleConnectionLimit = std::chrono::seconds(90);

struct Exchange {
    const std::string& method;
    const Url& url;
    base::Clock::time_point deadline;
    bool readBody;
    std::size_t maxBodyBytes;
    base::StopToken stop;
    const std::string& trustedCaFile;
    bool lean; // see HttpRequest::lean
};

struct Head {
    int statusCode = 0;
    std::string location; // empty when the response has none
    std::string body;     // read only for a final response when asked for
};

bool isRedirectStatus(int code);

// Whether the body of a response with this head is read: only for a final
// response (not a redirect that will be followed), and only when asked for.
inline bool wantsBody(const Exchange& exchange, int statusCode, const std::string& location) {
    return exchange.readBody && !(isRedirectStatus(statusCode) && !location.empty());
}

// Sends one request and reads the response head (and the body when wanted).
// The error is the cause alone: kDeadlineExceeded once the deadline has
// passed, kCanceled when the stop token stopped the exchange.
base::Result<Head> sendOnce(const Exchange& exchange);

#ifndef _WIN32
// Linux has two transports behind sendOnce, both with its contract: libcurl
// (loaded on first use) and the lean one on the WebSocket client's Boost.Beast
// and OpenSSL stack, which serves lean exchanges.
base::Result<Head> sendOnceWithCurl(const Exchange& exchange);
base::Result<Head> sendOnceLean(const Exchange& exchange);
#endif

} // namespace kestrune::platform::http
