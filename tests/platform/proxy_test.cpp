/*
 * Checks which proxy, if any, proxyFor picks from a set of proxy settings for a scheme, host and
 * port. A result of nullopt means a direct connection.
 */
#include "platform/proxy.h"

#include <gtest/gtest.h>

namespace kestrune::platform {
namespace {

TEST(Proxy, SelectsByScheme) {
    const ProxyEnvironment env{"http://plain:3128", "secure:8443", ""};
    EXPECT_EQ(proxyFor(env, false, "example.net", 80), "http://plain:3128");
    EXPECT_EQ(proxyFor(env, true, "example.net", 443), "http://secure:8443") << "a bare host:port gets http://";
    // With no proxy set for secure connections there is no fallback to the plain one.
    EXPECT_EQ(proxyFor(ProxyEnvironment{"http://p:1", "", ""}, true, "example.net", 443), std::nullopt);
}

TEST(Proxy, NeverForTheLocalHost) {
    // Both proxies are set and the exclusion list is empty, so a direct answer can come from the
    // host alone.
    const ProxyEnvironment env{"http://p:1", "http://p:1", ""};
    for (const char* host : {"localhost", "LOCALHOST", "127.0.0.1", "127.5.6.7", "::1", "api.localhost"}) {
        EXPECT_EQ(proxyFor(env, false, host, 80), std::nullopt) << host;
    }
}

TEST(Proxy, NoProxyEntries) {
    struct Case {
        const char* noProxy;
        const char* host;
        int port;
        bool direct;
    } cases[] = {
        {"*", "example.net", 80, true},
        {"example.net", "example.net", 80, true},
        {"example.net", "www.example.net", 80, true},
        {".example.net", "www.example.net", 80, true},
        {"example.net", "badexample.net", 80, false},
        {"a.test, example.net:8080", "example.net", 8080, true},
        {"example.net:8080", "example.net", 80, false},
        {"10.0.0.5", "10.0.0.5", 80, true},
        {"EXAMPLE.NET", "example.net", 80, true},
    };
    // An entry covers the host and its subdomains at a dot boundary, so example.net does not cover
    // badexample.net. An entry with port 8080 leaves port 80 proxied.
    for (const auto& c : cases) {
        const ProxyEnvironment env{"http://p:1", "", c.noProxy};
        EXPECT_EQ(!proxyFor(env, false, c.host, c.port).has_value(), c.direct) << c.noProxy << " / " << c.host;
    }
}

} // namespace
} // namespace kestrune::platform
