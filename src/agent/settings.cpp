#include "agent/settings.h"

#include <charconv>
#include <utility>

#include "session/host_identity.h"

namespace kestrune::agent {
namespace {

unsigned threadCount(const std::string& text) {
    unsigned count = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (error != std::errc{} || end != text.data() + text.size() || count > 64) {
        return 0;
    }
    return count;
}

} // namespace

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
    settings.engineThreads = threadCount(text(kEngineThreadsVariable, ""));
    return settings;
}

} // namespace kestrune::agent
