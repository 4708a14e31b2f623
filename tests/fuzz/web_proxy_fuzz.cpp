// The proxy choice for a request, on arbitrary settings: the first byte
// holds the flags (TLS or not, plain names direct, which port, whether the
// machine keeps a proxy); the rest is six lines: HTTP_PROXY, HTTPS_PROXY,
// NO_PROXY, the request's host, the machine's server list and its bypass
// list. Besides "no crash, no sanitizer report":
//  - chooseProxy keeps the variables whenever one names a proxy or the
//    machine keeps none, and otherwise keeps their NO_PROXY in front of the
//    machine's bypass list;
//  - proxyFor never proxies the local host nor a request whose variable is
//    blank, ignores the letter case of the host, goes direct for a host
//    that NO_PROXY lists as it is, and answers with the variable itself (a
//    scheme added when it has none).

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/proxy.h"

#include "fuzz_check.h"

namespace {

namespace web = kestrune::web;

std::vector<std::string> lines(std::string_view text, std::size_t wanted) {
    std::vector<std::string> out;
    while (out.size() + 1 < wanted) {
        const std::size_t newline = text.find('\n');
        if (newline == std::string_view::npos) {
            break;
        }
        out.emplace_back(text.substr(0, newline));
        text.remove_prefix(newline + 1);
    }
    out.emplace_back(text);
    out.resize(wanted);
    return out;
}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

std::string caseFlipped(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        c = static_cast<char>(std::islower(u) ? std::toupper(u) : std::tolower(u));
    }
    return out;
}

bool plainHostName(std::string_view host) {
    if (host.empty() || host.front() == '.' || host.front() == '-') {
        return false;
    }
    for (const char c : host) {
        const auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '.' && c != '-') {
            return false;
        }
    }
    return true;
}

void checkChoice(const web::ProxyEnvironment& variables, const std::optional<web::MachineProxy>& machine,
                 const web::ProxyEnvironment& chosen) {
    const bool variablesName = !trimmed(variables.httpProxy).empty() || !trimmed(variables.httpsProxy).empty();
    if (variablesName || !machine) {
        require(chosen.httpProxy == variables.httpProxy && chosen.httpsProxy == variables.httpsProxy &&
                    chosen.noProxy == variables.noProxy && chosen.bypassPlainNames == variables.bypassPlainNames,
                "the variables were not kept");
        return;
    }
    require(chosen.noProxy.rfind(variables.noProxy, 0) == 0, "NO_PROXY lost in front of the bypass list");
    require(chosen.bypassPlainNames || !variables.bypassPlainNames, "plain names lost their bypass");
}

void checkRequest(const web::ProxyEnvironment& env, bool secure, const std::string& host, int port) {
    const auto proxy = web::proxyFor(env, secure, host, port);
    for (const char* local : {"localhost", "127.0.0.1", "::1"}) {
        require(!web::proxyFor(env, secure, local, port), "the local host proxied");
    }
    const std::string variable = trimmed(secure ? env.httpsProxy : env.httpProxy);
    if (variable.empty()) {
        require(!proxy, "proxied without a proxy variable");
    }
    require(web::proxyFor(env, secure, caseFlipped(host), port) == proxy, "the host's letter case matters");
    if (proxy) {
        require(*proxy == variable || *proxy == "http://" + variable, "the proxy is not the variable");
        require(proxy->find("://") != std::string::npos, "a proxy without a scheme");
    }
    if (plainHostName(host)) {
        web::ProxyEnvironment listed = env;
        listed.noProxy += "," + host;
        require(!web::proxyFor(listed, secure, host, port), "a host NO_PROXY lists is proxied");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::uint8_t flags = data[0];
    const auto fields = lines(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), 6);
    web::ProxyEnvironment variables;
    variables.httpProxy = fields[0];
    variables.httpsProxy = fields[1];
    variables.noProxy = fields[2];
    variables.bypassPlainNames = (flags & 2) != 0;
    std::optional<web::MachineProxy> machine;
    if ((flags & 16) != 0) {
        machine = web::MachineProxy{fields[4], fields[5]};
    }
    const web::ProxyEnvironment chosen = web::chooseProxy(variables, machine);
    checkChoice(variables, machine, chosen);
    static constexpr int kPorts[] = {80, 443, 8080, 3128};
    checkRequest(chosen, (flags & 1) != 0, fields[3], kPorts[(flags >> 2) & 3]);
    return 0;
}
