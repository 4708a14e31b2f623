/*
 * These tests pin down which proxy a request gets, or whether it goes direct. proxyFor decides
 * from a ProxyEnvironment, the scheme, the host and the port, and answers std::nullopt for a
 * direct connection. The ProxyEnvironment it reads comes from literals, from chooseProxy, which
 * combines the variables with the machine's setting, or from the process-wide value that
 * useProxyVariables replaces. The last test is the one that changes that shared value, and it puts
 * the earlier one back.
 */
#include "web/proxy.h"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/scoped_env.h"

namespace kestrune::web {
namespace {

TEST(Proxy, SelectsByScheme) {
    // In order: the http proxy, the https proxy and the list of exceptions. The second has no
    // scheme, so that the added prefix shows.
    const ProxyEnvironment env{"http://plain:3128", "secure:8443", ""};
    EXPECT_EQ(proxyFor(env, false, "example.net", 80), "http://plain:3128");
    EXPECT_EQ(proxyFor(env, true, "example.net", 443), "http://secure:8443") << "a bare host:port gets http://";
    // The http proxy is no fallback for https: with the second field empty, an https request goes
    // direct.
    EXPECT_EQ(proxyFor(ProxyEnvironment{"http://p:1", "", ""}, true, "example.net", 443), std::nullopt);
}

TEST(Proxy, NeverForTheLocalHost) {
    const ProxyEnvironment env{"http://p:1", "http://p:1", ""};
    for (const char* host : {"localhost", "LOCALHOST", "127.0.0.1", "127.5.6.7", "::1", "api.localhost"}) {
        EXPECT_EQ(proxyFor(env, false, host, 80), std::nullopt) << host;
    }
}

TEST(Proxy, NoProxyEntries) {
    struct Case {
        const char* noProxy;
        const char* host;
        // Counts only against an entry that names a port: example.net:8080 exempts port 8080 and
        // leaves port 80 proxied.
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
        {"10.*", "10.1.2.3", 80, true},
        {"10.*", "110.1.2.3", 80, false},
        {"*corp*", "build.corp-east.net", 80, true},
    };
    for (const auto& c : cases) {
        const ProxyEnvironment env{"http://p:1", "", c.noProxy};
        // An http proxy is set and no host in the table is local, so a missing value can only come
        // from the list.
        EXPECT_EQ(!proxyFor(env, false, c.host, c.port).has_value(), c.direct) << c.noProxy << " / " << c.host;
    }
}

// The variables first, then the machine's proxy, then none; the machine's
// bypass list joins NO_PROXY.
TEST(Proxy, ChoosesTheVariablesThenTheMachineProxy) {
    struct Case {
        const char* what;
        ProxyEnvironment variables;
        // std::nullopt is a machine without a proxy; an empty second member is a proxy without a
        // bypass list.
        std::optional<MachineProxy> machine;
        bool secure;
        const char* host;
        std::optional<std::string> expected;
    } cases[] = {
        {"nothing anywhere", {}, std::nullopt, false, "example.net", std::nullopt},
        {"the machine's one server serves both schemes",
         {},
         MachineProxy{"proxy.corp:3128", ""},
         true,
         "example.net",
         "http://proxy.corp:3128"},
        {"a variable wins over the machine",
         {"http://env:1", "", ""},
         MachineProxy{"proxy.corp:3128", ""},
         false,
         "example.net",
         "http://env:1"},
        {"one variable set: the machine is not asked for the other scheme",
         {"http://env:1", "", ""},
         MachineProxy{"proxy.corp:3128", ""},
         true,
         "example.net",
         std::nullopt},
        {"per-scheme list, https",
         {},
         MachineProxy{"http=plain:80;https=secure:8443", ""},
         true,
         "example.net",
         "http://secure:8443"},
        {"per-scheme list, http",
         {},
         MachineProxy{"http=plain:80 https=secure:8443", ""},
         false,
         "example.net",
         "http://plain:80"},
        {"per-scheme list without the scheme",
         {},
         MachineProxy{"https=secure:8443", ""},
         false,
         "example.net",
         std::nullopt},
        {"bypass by name", {}, MachineProxy{"p:1", "*.corp.example;backend.test"}, true, "backend.test", std::nullopt},
        {"bypass by subdomain wildcard",
         {},
         MachineProxy{"p:1", "*.corp.example"},
         true,
         "ws.corp.example",
         std::nullopt},
        {"bypass by address wildcard", {}, MachineProxy{"p:1", "<local>; 10.*"}, false, "10.20.30.40", std::nullopt},
        {"<local>: a name without a dot", {}, MachineProxy{"p:1", "<local>"}, false, "intranet", std::nullopt},
        {"<local> leaves dotted names proxied", {}, MachineProxy{"p:1", "<local>"}, false, "example.net", "http://p:1"},
        {"NO_PROXY still applies to the machine's proxy",
         {"", "", "backend.test"},
         MachineProxy{"p:1", ""},
         true,
         "backend.test",
         std::nullopt},
        {"never for the local host", {}, MachineProxy{"p:1", ""}, false, "127.0.0.1", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(proxyFor(chooseProxy(c.variables, c.machine), c.secure, c.host, c.secure ? 443 : 80), c.expected)
            << c.what;
    }
}

// The variables as read at start: upper case before lower case, an empty
// value as if unset.
TEST(Proxy, ReadsTheVariablesUpperCaseFirst) {
    struct Case {
        // The keys are case-sensitive, so both spellings can stand side by side and Http_Proxy is
        // a third name that must be ignored.
        std::map<std::string, std::string> variables;
        ProxyEnvironment expected;
    };
    const Case cases[] = {
        {{}, {}},
        {{{"HTTP_PROXY", "http://a:1"}, {"http_proxy", "http://b:1"}}, {"http://a:1", "", ""}},
        {{{"http_proxy", "http://b:1"}}, {"http://b:1", "", ""}},
        {{{"HTTP_PROXY", ""}, {"http_proxy", "http://b:1"}}, {"http://b:1", "", ""}},
        {{{"https_proxy", "s:2"}, {"NO_PROXY", "a.test"}, {"no_proxy", "b.test"}}, {"", "s:2", "a.test"}},
        {{{"no_proxy", "b.test"}, {"Http_Proxy", "ignored:1"}}, {"", "", "b.test"}},
    };
    for (const auto& c : cases) {
        const ProxyEnvironment read = proxyVariablesFrom([&](const std::string& name) -> std::optional<std::string> {
            const auto found = c.variables.find(name);
            return found == c.variables.end() ? std::nullopt : std::optional<std::string>(found->second);
        });
        EXPECT_EQ(read.httpProxy, c.expected.httpProxy);
        EXPECT_EQ(read.httpsProxy, c.expected.httpsProxy);
        EXPECT_EQ(read.noProxy, c.expected.noProxy);
    }
}

// What main sets is what every request takes, until it is set again; the
// process environment of the moment has no say.
TEST(Proxy, RequestsTakeTheVariablesSetAtStart) {
    // Both spellings are set, since a read of the live environment could pick up either.
    testing::ScopedEnv later("HTTP_PROXY", "http://from-the-environment:1");
    testing::ScopedEnv laterLower("http_proxy", "http://from-the-environment:1");
    const ProxyEnvironment before = ProxyEnvironment::fromVariables();
    EXPECT_NE(before.httpProxy, "http://from-the-environment:1");
    useProxyVariables(ProxyEnvironment{"http://set:1", "", "skip.test"});
    EXPECT_EQ(proxyFor(ProxyEnvironment::fromProcess(), false, "example.net", 80), "http://set:1");
    EXPECT_EQ(proxyFor(ProxyEnvironment::fromProcess(), false, "skip.test", 80), std::nullopt);
    // Later tests in this process share the value. The checks above are EXPECTs, which carry on
    // after a failure, so a failed one does not skip this step.
    useProxyVariables(before);
    EXPECT_EQ(ProxyEnvironment::fromVariables().httpProxy, before.httpProxy);
}

} // namespace
} // namespace kestrune::web
