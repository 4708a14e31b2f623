/*
 * Checks how readSettings turns named variables into a Settings value. The tests answer its lookup
 * from an in-memory map, passed through readFrom, and compare the resulting fields with the
 * defaults or the values given. Between them they cover unset, empty, well-formed and malformed
 * input, and that a finished Settings no longer follows its source.
 */
#include "agent/settings.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session/host_identity.h"

namespace kestrune::agent {
namespace {

using Variables = std::map<std::string, std::string>;

Settings readFrom(const Variables& variables) {
    return readSettings([&](const std::string& name) -> std::optional<std::string> {
        const auto found = variables.find(name);
        // A name missing from the map gives nullopt, while one mapped to "" gives an empty string.
        // The two must stay distinct: an unset echo list means the default endpoints, an empty one
        // means none.
        return found == variables.end() ? std::nullopt : std::optional<std::string>(found->second);
    });
}

TEST(Settings, NothingSetGivesTheDefaults) {
    const Settings settings = readFrom({});
    EXPECT_EQ(settings.wsURL, kDefaultBackendURL);
    EXPECT_EQ(settings.token, "");
    EXPECT_EQ(settings.snmpCommunity, "");
    EXPECT_EQ(settings.proxies.httpProxy, "");
    EXPECT_EQ(settings.proxies.httpsProxy, "");
    EXPECT_EQ(settings.proxies.noProxy, "");
    EXPECT_EQ(settings.ipEchoEndpoints, session::defaultIPEchoEndpoints());
    EXPECT_FALSE(settings.debugLog);
    EXPECT_EQ(settings.instanceName, kServiceName);
    EXPECT_EQ(settings.installRoot, "/");
    EXPECT_EQ(settings.engineThreads, 0u);

    // An empty value is no value, except for the echo list.
    const Settings blank = readFrom({{"BACKEND_WS_URL", ""},
                                     {"AGENT_SNMP_COMMUNITY", ""},
                                     {"KESTRUNE_INSTANCE_NAME", ""},
                                     {"AGENT_LOG_LEVEL", ""},
                                     {"AGENT_IP_ECHO_URLS", ""}});
    EXPECT_EQ(blank.wsURL, kDefaultBackendURL);
    EXPECT_EQ(blank.snmpCommunity, "");
    EXPECT_EQ(blank.instanceName, kServiceName);
    EXPECT_TRUE(blank.ipEchoEndpoints.empty()) << "an empty list turns the probe off";
}

TEST(Settings, EachSettingFromItsVariable) {
    const Settings settings = readFrom({
        {"BACKEND_WS_URL", "wss://backend.test/agent/ws"},
        {"AGENT_TOKEN", "t0ken"},
        {"AGENT_SNMP_COMMUNITY", "s3cret-ro"},
        {"https_proxy", "http://proxy.test:3128"},
        {"NO_PROXY", "corp.test"},
        {"AGENT_IP_ECHO_URLS", "http://127.0.0.1:9/a, ,http://127.0.0.1:9/b"},
        {"AGENT_LOG_LEVEL", "debug"},
        {"KESTRUNE_INSTANCE_NAME", "second"},
        {"KESTRUNE_INSTALL_ROOT", "/tmp/root"},
    });
    EXPECT_EQ(settings.wsURL, "wss://backend.test/agent/ws");
    EXPECT_EQ(settings.token, "t0ken");
    EXPECT_EQ(settings.snmpCommunity, "s3cret-ro");
    // No plain HTTP proxy was given, and the HTTPS one must not stand in for it.
    EXPECT_EQ(settings.proxies.httpProxy, "");
    EXPECT_EQ(settings.proxies.httpsProxy, "http://proxy.test:3128");
    EXPECT_EQ(settings.proxies.noProxy, "corp.test");
    // Splitting at the commas gives three pieces, the middle one a lone space. It is dropped, so
    // two endpoints remain.
    EXPECT_EQ(settings.ipEchoEndpoints, (std::vector<std::string>{"http://127.0.0.1:9/a", "http://127.0.0.1:9/b"}));
    EXPECT_TRUE(settings.debugLog);
    EXPECT_EQ(settings.instanceName, "second");
    EXPECT_EQ(settings.installRoot, "/tmp/root");

    // The match is exact and case-sensitive: "DEBUG" leaves debug logging off just as "info" does.
    for (const char* level : {"info", "DEBUG", "error"}) {
        EXPECT_FALSE(readFrom({{"AGENT_LOG_LEVEL", level}}).debugLog) << level;
    }
}

TEST(Settings, EngineThreadsTakeOnlyACountFromOneToSixtyFour) {
    // Zero is also what an unset variable gives, so rejected text ends up as the default. 64 is
    // the last count accepted and 65 already falls back; a sign, trailing letters or a leading
    // space reject the whole text instead of yielding the digits in it.
    const std::pair<const char*, unsigned> cases[] = {
        {"1", 1}, {"4", 4}, {"64", 64}, {"0", 0}, {"65", 0}, {"-1", 0}, {"2x", 0}, {" 2", 0}, {"", 0},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(readFrom({{"KESTRUNE_ENGINE_THREADS", text}}).engineThreads, expected) << text;
    }
}

// Settings are what was read: a lookup that answers differently later
// changes nothing already read.
TEST(Settings, ReadOnceAndKept) {
    Variables variables{{"AGENT_TOKEN", "first"}};
    const Settings settings = readFrom(variables);
    // The lookup refers to this same map, not to a copy, so a Settings that read its values late
    // would show "second".
    variables["AGENT_TOKEN"] = "second";
    EXPECT_EQ(settings.token, "first");
}

} // namespace
} // namespace kestrune::agent
