#pragma once

// Every setting the agent runs with, read once at start. main fills it from
// the process environment (on Windows under the service manager that is the
// service's settings key, which the manager hands the process as its
// environment) and hands each part what it needs as options; nothing below
// main reads the environment, so a changed one changes nothing until the
// next start.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "session/host_identity.h"
#include "web/proxy.h"

namespace kestrune::agent {

inline constexpr const char* kServiceName = "KestruneAgent";
inline constexpr const char* kDefaultBackendURL = "ws://127.0.0.1:8080/agent/ws";

// The environment's names for the settings.
inline constexpr const char* kBackendURLVariable = "BACKEND_WS_URL";
inline constexpr const char* kTokenVariable = "AGENT_TOKEN";
inline constexpr const char* kSnmpCommunityVariable = "AGENT_SNMP_COMMUNITY";
inline constexpr const char* kIPEchoURLsVariable = "AGENT_IP_ECHO_URLS";
inline constexpr const char* kLogLevelVariable = "AGENT_LOG_LEVEL";
inline constexpr const char* kInstanceNameVariable = "KESTRUNE_INSTANCE_NAME";
inline constexpr const char* kInstallRootVariable = "KESTRUNE_INSTALL_ROOT";
inline constexpr const char* kEngineThreadsVariable = "KESTRUNE_ENGINE_THREADS";

struct Settings {
    std::string wsURL = kDefaultBackendURL;
    std::string token;
    // For SNMP assignments that name no community; empty for "public".
    std::string snmpCommunity;
    // HTTP_PROXY, HTTPS_PROXY, NO_PROXY (or their lower-case forms).
    web::ProxyEnvironment proxies;
    // Where the hello asks for this host's public address: the built-in
    // endpoints unless AGENT_IP_ECHO_URLS names others (an empty list, none).
    std::vector<std::string> ipEchoEndpoints = session::defaultIPEchoEndpoints();
    bool debugLog = false;
    // The name one agent per host holds. Side-by-side runs on one machine
    // (the test suites, a second agent for another backend) give each its own.
    std::string instanceName = kServiceName;
    // Linux install and status: the root the unit is written under ("/" but
    // in tests of the install itself).
    std::string installRoot = "/";
    // Threads of the check engine; 0 keeps the engine's own choice. A knob
    // for measuring, not for operators: one thread carries the agent's whole
    // load at less cost than several.
    unsigned engineThreads = 0;
};

// A setting's raw value by its environment name; nullopt when unset.
using SettingLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The settings `lookup` gives, with every default filled in. An empty value
// counts as unset, except for AGENT_IP_ECHO_URLS, where an empty list turns
// the public-address probe off. An engine thread count that is not a whole
// number from 1 to 64 counts as unset.
Settings readSettings(const SettingLookup& lookup);

} // namespace kestrune::agent
