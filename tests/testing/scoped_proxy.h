#pragma once

// Sets the proxy variables requests take for a scope, as main sets them from
// the environment at start, and restores the previous ones afterwards.

#include <map>
#include <optional>
#include <string>

#include "web/proxy.h"

namespace kestrune::testing {

class ScopedProxyVariables {
public:
    // `variables` by the environment's names ("HTTP_PROXY", "no_proxy"...),
    // read as main reads the environment.
    explicit ScopedProxyVariables(const std::map<std::string, std::string>& variables)
        : saved_(web::ProxyEnvironment::fromVariables()) {
        web::useProxyVariables(web::proxyVariablesFrom([&](const std::string& name) -> std::optional<std::string> {
            const auto found = variables.find(name);
            return found == variables.end() ? std::nullopt : std::optional<std::string>(found->second);
        }));
    }
    ~ScopedProxyVariables() { web::useProxyVariables(saved_); }
    ScopedProxyVariables(const ScopedProxyVariables&) = delete;
    ScopedProxyVariables& operator=(const ScopedProxyVariables&) = delete;

private:
    web::ProxyEnvironment saved_;
};

} // namespace kestrune::testing
