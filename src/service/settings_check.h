#pragma once

// The settings install stores are checked before they replace working ones:
// a service left with an unusable URL or token looks healthy while it never
// connects. Each fault names its setting and never repeats a value, since a
// URL or a proxy may carry credentials and the token is one.

#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrune::service {

// A ws:// or wss:// URL with a host, an optional port in 1..65535, no user
// information, no white space or control characters.
base::Status checkBackendURL(std::string_view url);

// Not empty, and no white space or control characters: a token copied with
// a line break or a blank never matches the backend's.
base::Status checkToken(std::string_view token);

// [scheme://][user[:password]@]host[:port][/], with scheme http, https,
// socks4, socks4a, socks5 or socks5h.
base::Status checkProxyURL(std::string_view url, std::string_view setting);

// Checks the settings of `environment` that have a rule (BACKEND_WS_URL,
// AGENT_TOKEN, HTTP_PROXY, HTTPS_PROXY); the first fault wins.
base::Status checkServiceSettings(const std::map<std::string, std::string>& environment);

} // namespace kestrune::service
