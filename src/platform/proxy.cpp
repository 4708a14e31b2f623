#include "platform/proxy.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

namespace kestrune::platform {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // The parameter is an unsigned char because tolower is undefined for negative values, which a
    // plain char may hold.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

std::string firstSet(const char* upper, const char* lowerName) {
    for (const char* name : {upper, lowerName}) {
        // An empty variable counts as not set, so the lower-case name still gets its turn.
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
            return value;
        }
    }
    return {};
}

bool isLocalHost(const std::string& host) {
    // Expects the host in lower case, as proxyFor passes it.
    return host == "localhost" || host.ends_with(".localhost") || host.rfind("127.", 0) == 0 || host == "::1" ||
           host == "0:0:0:0:0:0:0:1";
}

// One NO_PROXY entry: "*", a host name (matching the name and its subdomains,
// with or without a leading dot), or an address, each optionally with ":port".
bool entryMatches(std::string entry, const std::string& host, int port) {
    if (entry == "*") {
        return true;
    }
    if (const auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
        const std::string portText = entry.substr(colon + 1);
        entry.resize(colon);
        if (!portText.empty() && portText != std::to_string(port)) {
            return false;
        }
    }
    if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') {
        entry = entry.substr(1, entry.size() - 2);
    }
    if (entry.starts_with("*.")) {
        entry.erase(0, 1);
    }
    if (entry.starts_with(".")) {
        return host.ends_with(entry) || host == entry.substr(1);
    }
    return host == entry || host.ends_with("." + entry);
}

} // namespace

ProxyEnvironment ProxyEnvironment::fromProcess() {
    return ProxyEnvironment{firstSet("HTTP_PROXY", "http_proxy"), firstSet("HTTPS_PROXY", "https_proxy"),
                            firstSet("NO_PROXY", "no_proxy")};
}

std::optional<std::string> proxyFor(const ProxyEnvironment& env, bool secure, std::string_view hostIn, int port) {
    const std::string host = lower(hostIn);
    if (host.empty() || isLocalHost(host)) {
        return std::nullopt;
    }
    std::string proxy = trim(secure ? env.httpsProxy : env.httpProxy);
    if (proxy.empty()) {
        return std::nullopt;
    }
    std::string_view rest = env.noProxy;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string entry = lower(trim(rest.substr(0, comma)));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        if (!entry.empty() && entryMatches(entry, host, port)) {
            return std::nullopt;
        }
    }
    if (proxy.find("://") == std::string::npos) {
        proxy = "http://" + proxy;
    }
    return proxy;
}

} // namespace kestrune::platform
