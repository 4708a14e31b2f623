/*
 * Decides which proxy, if any, a request goes through. The start-up variables are kept in one
 * mutex-guarded object: useProxyVariables replaces them, fromVariables copies them out.
 * fromProcess takes that copy and, when it names no proxy, lets chooseProxy translate the
 * machine's lists into the same structure. proxyFor then works on such a structure alone, without
 * locks or system calls, so the exception rules are the same for both origins. Until
 * useProxyVariables has run, the variables are empty.
 */
#include "web/proxy.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <utility>
#include <vector>

namespace kestrune::web {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string trim(std::string_view text) {
    // Text made only of blanks gives an empty string, so a proxy variable holding just spaces
    // counts as no proxy in the checks below.
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

// The variables in force; set at start, read by every request.
struct ConfiguredVariables {
    std::mutex mu;
    ProxyEnvironment variables; // guarded by mu
};

ConfiguredVariables& configured() {
    static ConfiguredVariables* const instance = new ConfiguredVariables; // never destroyed: requests may outlive main
    return *instance;
}

// '*' stands for any run of characters, as in "10.*" or "*corp*".
bool wildcardMatch(std::string_view pattern, std::string_view text) {
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    // Only the latest star is remembered; on a mismatch it swallows one more character and
    // matching restarts behind it. "*corp*" against "mycorp" fails at 'm' and 'y', moving resume
    // to 2, then matches "corp".
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // Stars left over at the end match an empty run; any other leftover pattern character means no
    // match.
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

bool isLocalHost(const std::string& host) {
    return host == "localhost" || host.ends_with(".localhost") || host.rfind("127.", 0) == 0 || host == "::1" ||
           host == "0:0:0:0:0:0:0:1";
}

// One NO_PROXY entry: "*", a host name (matching the name and its subdomains,
// with or without a leading dot), or an address, each optionally with ":port".
bool entryMatches(std::string entry, const std::string& host, int port) {
    // Compares exact bytes, so entry and host must arrive in lower case and without blanks, as
    // proxyFor passes them. The entry is taken by value because it is cut down step by step.
    if (entry == "*") {
        return true;
    }
    // Only an entry with exactly one colon is split, so a bare IPv6 address such as "fe80::1"
    // stays whole. "example.com:8080" does not match a request to port 443; "example.com:" matches
    // on every port.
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
    // "*.corp.example" becomes ".corp.example" and so takes the suffix rule below, which also
    // covers "corp.example" itself. Patterns with a star elsewhere go to wildcardMatch.
    if (entry.starts_with("*.")) {
        entry.erase(0, 1);
    }
    if (entry.find('*') != std::string::npos) {
        return wildcardMatch(entry, host);
    }
    if (entry.starts_with(".")) {
        return host.ends_with(entry) || host == entry.substr(1);
    }
    // The added dot keeps the match on a label boundary: "example.com" covers "api.example.com"
    // but not "myexample.com".
    return host == entry || host.ends_with("." + entry);
}

// A name WinHTTP's "<local>" covers: one label, not an address.
bool isPlainName(const std::string& host) {
    return host.find('.') == std::string::npos && host.find(':') == std::string::npos;
}

// The entries of a WinHTTP list, separated by ';' or white space (commas
// too, as people type them).
template <class Take>
void forEachListEntry(std::string_view list, Take&& take) {
    constexpr std::string_view kSeparators = "; \t\r\n,";
    std::size_t pos = 0;
    while (pos < list.size()) {
        // Skipping the whole run of separators means take never sees an empty entry. It gets a
        // view into the list and must copy what it wants to keep.
        const auto begin = list.find_first_not_of(kSeparators, pos);
        if (begin == std::string_view::npos) {
            return;
        }
        const auto end = list.find_first_of(kSeparators, begin);
        take(list.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
        pos = end == std::string_view::npos ? list.size() : end;
    }
}

// The server WinHTTP's list names for `scheme`: an entry "scheme=server", or
// the first entry without a scheme, which serves every one.
std::string serverFor(std::string_view servers, std::string_view scheme) {
    std::string own;
    std::string shared;
    // The first fitting entry wins in both roles. From "http=a:1;https=b:2;c:3", "https" gets
    // "b:2" and a scheme not listed gets "c:3". If only other schemes are listed, the result is
    // empty, which means no proxy.
    forEachListEntry(servers, [&](std::string_view entry) {
        const auto equals = entry.find('=');
        if (equals == std::string_view::npos) {
            if (shared.empty()) {
                shared = std::string(entry);
            }
        } else if (own.empty() && lower(entry.substr(0, equals)) == scheme) {
            own = std::string(entry.substr(equals + 1));
        }
    });
    return own.empty() ? shared : own;
}

} // namespace

ProxyEnvironment proxyVariablesFrom(const std::function<std::optional<std::string>(const std::string& name)>& lookup) {
    const auto firstSet = [&](const std::string& upper) {
        for (const std::string& name : {upper, lower(upper)}) {
            if (std::optional<std::string> value = lookup(name); value && !value->empty()) {
                return std::move(*value);
            }
        }
        return std::string();
    };
    // The values follow the field order of ProxyEnvironment; bypassPlainNames keeps its default,
    // as no variable sets it.
    return ProxyEnvironment{firstSet("HTTP_PROXY"), firstSet("HTTPS_PROXY"), firstSet("NO_PROXY")};
}

void useProxyVariables(ProxyEnvironment variables) {
    ConfiguredVariables& state = configured();
    std::lock_guard lock(state.mu);
    state.variables = std::move(variables);
}

ProxyEnvironment ProxyEnvironment::fromVariables() {
    ConfiguredVariables& state = configured();
    std::lock_guard lock(state.mu);
    // The copy is made while the lock is held, so a caller gets one consistent set even if
    // useProxyVariables runs at the same time.
    return state.variables;
}

ProxyEnvironment ProxyEnvironment::fromProcess() {
    ProxyEnvironment variables = fromVariables();
    if (!trim(variables.httpProxy).empty() || !trim(variables.httpsProxy).empty()) {
        return variables; // the machine's proxy is not even read
    }
    return chooseProxy(variables, machineProxy());
}

ProxyEnvironment chooseProxy(const ProxyEnvironment& variables, const std::optional<MachineProxy>& machine) {
    // Either proxy variable alone rules the machine's proxy out for both schemes: with only
    // HTTP_PROXY set, TLS requests go direct. NO_PROXY alone does not count.
    if (!trim(variables.httpProxy).empty() || !trim(variables.httpsProxy).empty() || !machine) {
        return variables;
    }
    ProxyEnvironment chosen;
    chosen.httpProxy = serverFor(machine->servers, "http");
    chosen.httpsProxy = serverFor(machine->servers, "https");
    chosen.noProxy = variables.noProxy;
    chosen.bypassPlainNames = variables.bypassPlainNames;
    // The bypass list is rewritten as NO_PROXY entries: "<local>;10.*" added to "a.example" gives
    // "a.example,10.*" with bypassPlainNames set.
    forEachListEntry(machine->bypass, [&](std::string_view entry) {
        if (lower(entry) == "<local>") {
            chosen.bypassPlainNames = true;
        } else if (!entry.starts_with("<")) { // "<-loopback>" and the like: the local host is never proxied anyway
            chosen.noProxy += (chosen.noProxy.empty() ? "" : ",") + std::string(entry);
        }
    });
    return chosen;
}

std::optional<std::string> proxyFor(const ProxyEnvironment& env, bool secure, std::string_view hostIn, int port) {
    // All later comparisons rely on this lower-case form.
    const std::string host = lower(hostIn);
    if (host.empty() || isLocalHost(host)) {
        return std::nullopt;
    }
    std::string proxy = trim(secure ? env.httpsProxy : env.httpProxy);
    if (proxy.empty() || (env.bypassPlainNames && isPlainName(host))) {
        return std::nullopt;
    }
    std::string_view rest = env.noProxy;
    // Takes one comma-separated entry per round. Empty entries, as in "a,,b", are skipped, and the
    // first match sends the request direct.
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

} // namespace kestrune::web
