// The rules install applies before a setting replaces a working one.

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "service/settings_check.h"

namespace kestrune::service {
namespace {

TEST(SettingsCheck, BackendURLs) {
    struct Case {
        std::string url;
        std::string fault; // empty: accepted
    } cases[] = {
        {"ws://127.0.0.1:8080/agent/ws", ""},
        {"wss://backend.example/agent/ws", ""},
        {"WSS://backend.example:443/agent/ws?site=7", ""},
        {"wss://[2001:db8::1]:8443/agent/ws", ""},
        {"ws://localhost:65535", ""},
        {"", "BACKEND_WS_URL is empty"},
        {"http://127.0.0.1:8080/agent/ws", "BACKEND_WS_URL must start with ws:// or wss://"},
        {"ws//127.0.0.1:8080/agent/ws", "BACKEND_WS_URL must start with ws:// or wss://"},
        {"10.99.0.2:8080", "BACKEND_WS_URL must start with ws:// or wss://"},
        {"ws://127.0.0.1:99999/agent/ws", "BACKEND_WS_URL has a port out of range (1-65535)"},
        {"ws://127.0.0.1:0/", "BACKEND_WS_URL has a port out of range (1-65535)"},
        {"ws://127.0.0.1:80a/", "BACKEND_WS_URL has a port out of range (1-65535)"},
        {"ws://127.0.0.1:8080/agent/ws ", "BACKEND_WS_URL holds white space or a control character"},
        {" ws://127.0.0.1:8080/agent/ws", "BACKEND_WS_URL holds white space or a control character"},
        {"ws://127.0.0.1:8080/agent/ws\n", "BACKEND_WS_URL holds white space or a control character"},
        {"ws:///agent/ws", "BACKEND_WS_URL has no valid host"},
        {"ws://back end/", "BACKEND_WS_URL holds white space or a control character"},
        {"ws://back^end/", "BACKEND_WS_URL has no valid host"},
        {"ws://127.0.0.1:/agent/ws", "BACKEND_WS_URL has a malformed host or port"},
        {"ws://[::1/agent/ws", "BACKEND_WS_URL has a malformed host or port"},
        {"wss://admin:pw@backend.example/agent/ws", "BACKEND_WS_URL must not hold user information (user@)"},
    };
    for (const auto& c : cases) {
        const base::Status status = checkBackendURL(c.url);
        if (c.fault.empty()) {
            EXPECT_TRUE(status) << c.url << ": " << status.error();
        } else {
            ASSERT_FALSE(status) << c.url;
            EXPECT_EQ(status.error(), c.fault) << c.url;
        }
    }
}

TEST(SettingsCheck, TokensAndProxies) {
    struct Case {
        std::string setting;
        std::string value;
        std::string fault;
    } cases[] = {
        {"AGENT_TOKEN", "3f9c-AbC_.~+/=", ""},
        {"AGENT_TOKEN", "", "AGENT_TOKEN is empty"},
        {"AGENT_TOKEN", "two words", "AGENT_TOKEN holds white space or a control character"},
        {"AGENT_TOKEN", "trailing\t", "AGENT_TOKEN holds white space or a control character"},
        {"AGENT_TOKEN", "bell\x07", "AGENT_TOKEN holds white space or a control character"},
        {"AGENT_TOKEN", "del\x7f", "AGENT_TOKEN holds white space or a control character"},
        {"HTTP_PROXY", "http://proxy.example:3128", ""},
        {"HTTP_PROXY", "proxy.example:3128", ""},
        {"HTTPS_PROXY", "http://user:p%40ss@10.0.0.1:3128/", ""},
        {"HTTPS_PROXY", "socks5h://[fd00::1]:1080", ""},
        {"HTTPS_PROXY", "http://proxy.example:port", "HTTPS_PROXY is not a proxy URL (scheme://host:port)"},
        {"HTTPS_PROXY", "http://proxy.example:3128/path", "HTTPS_PROXY is not a proxy URL (scheme://host:port)"},
        {"HTTP_PROXY", "http://:3128", "HTTP_PROXY is not a proxy URL (scheme://host:port)"},
        {"HTTP_PROXY", "ftp://proxy.example:21",
         "HTTP_PROXY has a scheme a proxy does not speak (use http://, https:// or socks5://)"},
        {"HTTP_PROXY", "http://proxy.example:3128 ", "HTTP_PROXY holds white space or a control character"},
    };
    for (const auto& c : cases) {
        const base::Status status = checkServiceSettings({{c.setting, c.value}});
        if (c.fault.empty()) {
            EXPECT_TRUE(status) << c.setting << "=" << c.value << ": " << status.error();
        } else {
            ASSERT_FALSE(status) << c.setting << "=" << c.value;
            EXPECT_EQ(status.error(), c.fault) << c.value;
        }
    }
}

TEST(SettingsCheck, SettingsWithoutARuleAndTheFirstFault) {
    EXPECT_TRUE(checkServiceSettings({{"NO_PROXY", "a, b"}, {"AGENT_SNMP_COMMUNITY", "pub lic"}}));
    const base::Status status =
        checkServiceSettings({{"AGENT_TOKEN", "a b"}, {"BACKEND_WS_URL", "http://x/"}, {"NO_PROXY", ""}});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "AGENT_TOKEN holds white space or a control character");
}

} // namespace
} // namespace kestrune::service
