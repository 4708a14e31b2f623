#include "agent/settings.h"

#include <utility>

#include "session/host_identity.h"

namespace kestrune::agent {

Settings readSettings(const SettingLookup& lookup) {
    const auto text = [&](const char* name, std::string fallback) {
        std::optional<std::string> value = lookup(name);
        return value && !value->empty() ? std::move(*value) : std::move(fallback);
    };
    Settings settings;
    settings.wsURL = text(kBackendURLVariable, kDefaultBackendURL);
    settings.token = text(kTokenVariable, "");
    settings.snmpCommunity = text(kSnmpCommunityVariable, "");
    settings.proxies = web::proxyVariablesFrom(lookup);
    settings.ipEchoEndpoints = session::ipEchoEndpoints(lookup(kIPEchoURLsVariable));
    settings.debugLog = text(kLogLevelVariable, "") == "debug";
    settings.instanceName = text(kInstanceNameVariable, kServiceName);
    settings.installRoot = text(kInstallRootVariable, "/");
    return settings;
}

} // namespace kestrune::agent
