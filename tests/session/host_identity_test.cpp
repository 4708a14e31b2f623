#include "session/host_identity.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/paths.h"
#include "testing/peer.h"
#include "testing/scoped_env.h"
#include "testing/trusted_ca.h"
#include "testing/wine.h"

namespace kestrune::session {
namespace {

using host::InterfaceAddress;
using host::NetInterface;
using net::IpAddress;

InterfaceAddress prefixed(const std::string& text, int prefix) { return {*IpAddress::parse(text), prefix}; }
InterfaceAddress anycast(const std::string& text) { return {*IpAddress::parse(text), std::nullopt}; }

NetInterface iface(const std::string& name, bool up, std::vector<InterfaceAddress> addresses, bool loopback = false) {
    NetInterface i;
    i.name = name;
    i.up = up;
    i.loopback = loopback;
    i.addresses = std::move(addresses);
    return i;
}

NetInterface loopbackInterface() { return iface("lo", true, {prefixed("127.0.0.1", 8), prefixed("::1", 128)}, true); }

using Strings = std::vector<std::string>;

TEST(LanAddresses, WalkOverInterfaceLists) {
    struct Case {
        const char* name;
        std::vector<NetInterface> interfaces;
        std::string primary;
        std::optional<Strings> all;
    } cases[] = {
        {"link-local only host",
         {loopbackInterface(), iface("eth0", true, {prefixed("169.254.10.20", 16)})},
         "169.254.10.20",
         Strings{"169.254.10.20"}},
        {"two interfaces in list order",
         {iface("eth0", true, {prefixed("10.0.0.5", 8)}), iface("eth1", true, {prefixed("192.168.1.7", 24)})},
         "10.0.0.5",
         Strings{"10.0.0.5", "192.168.1.7"}},
        {"a down interface contributes nothing",
         {iface("eth0", false, {prefixed("10.0.0.5", 8)}), iface("eth1", true, {prefixed("192.168.1.7", 24)})},
         "192.168.1.7",
         Strings{"192.168.1.7"}},
        {"0.0.0.0 remembered when nothing better follows",
         {iface("eth0", true, {prefixed("0.0.0.0", 0)}), iface("eth1", true, {prefixed("fe80::1", 64)})},
         "0.0.0.0",
         Strings{"0.0.0.0"}},
        {"0.0.0.0 loses to a later address",
         {iface("eth0", true, {prefixed("0.0.0.0", 0), prefixed("0.0.0.0", 0)}),
          iface("eth1", true, {prefixed("10.1.1.1", 16)})},
         "10.1.1.1",
         Strings{"0.0.0.0", "0.0.0.0", "10.1.1.1"}},
        {"IPv4-mapped IPv6 in its IPv4 form",
         {iface("eth0", true, {prefixed("fe80::2", 64), prefixed("::ffff:10.2.3.4", 96)})},
         "10.2.3.4",
         Strings{"10.2.3.4"}},
        {"loopback interface and loopback addresses skipped",
         {iface("lo", true, {prefixed("10.9.9.9", 8)}, true),
          iface("eth0", true,
                {prefixed("127.0.0.2", 8), prefixed("::1", 128), prefixed("::ffff:127.0.0.1", 104),
                 prefixed("172.16.0.3", 12)})},
         "172.16.0.3",
         Strings{"172.16.0.3"}},
        {"entries without a prefix skipped",
         {iface("eth0", true, {anycast("10.4.4.4"), prefixed("10.5.5.5", 8)})},
         "10.5.5.5",
         Strings{"10.5.5.5"}},
        {"duplicates kept",
         {iface("a", true, {prefixed("10.0.0.5", 8)}), iface("b", true, {prefixed("10.0.0.5", 8)})},
         "10.0.0.5",
         Strings{"10.0.0.5", "10.0.0.5"}},
        {"IPv6 only", {loopbackInterface(), iface("eth0", true, {prefixed("2001:db8::5", 64)})}, "", std::nullopt},
        {"no interfaces", {}, "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(primaryLanIPv4(c.interfaces), c.primary) << c.name;
        EXPECT_EQ(allLocalIPv4s(c.interfaces), c.all) << c.name;
    }
}

TEST(LanAddresses, RealCallAgreesWithTheSystemList) {
    auto interfaces = host::listInterfaces();
    ASSERT_TRUE(interfaces.ok()) << interfaces.error();
    EXPECT_EQ(primaryLanIPv4(), primaryLanIPv4(interfaces.value()));
    EXPECT_EQ(allLocalIPv4s(), allLocalIPv4s(interfaces.value()));
    bool sawLoopback = false;
    for (const auto& i : interfaces.value()) {
        if (!i.loopback) {
            continue;
        }
        for (const auto& a : i.addresses) {
            sawLoopback = sawLoopback || a.text() == "127.0.0.1/8";
        }
    }
    EXPECT_TRUE(sawLoopback) << "the loopback interface lists 127.0.0.1/8";
}

TEST(HostIdentity, HostnameIsTheSystemName) {
    auto name = host::hostName();
    ASSERT_TRUE(name.ok()) << name.error();
    EXPECT_EQ(hostname(), name.value().empty() ? "unknown" : name.value());
}

TEST(HostIdentity, RuntimeOfThisHost) {
    const auto runtime = collectRuntime();
    EXPECT_EQ(runtime.Platform, host::agentPlatform());
    EXPECT_EQ(runtime.Release, host::agentPlatform());
    EXPECT_EQ(runtime.Arch, "amd64");
    EXPECT_GT(runtime.MemTotalMiB, 0);
    ASSERT_TRUE(runtime.Disk.has_value());
    EXPECT_EQ(runtime.Disk->Path, host::systemDrivePath());
    EXPECT_GT(runtime.Disk->TotalMiB, 0);
    EXPECT_GE(runtime.Disk->TotalMiB, runtime.Disk->FreeMiB);
}

TEST(ExternalIP, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(trimUnicodeSpace(" \t203.0.113.7\r\n"), "203.0.113.7");
    EXPECT_EQ(trimUnicodeSpace("\u00a0\u3000198.51.100.1\u2009\u0085"), "198.51.100.1");
    EXPECT_EQ(trimUnicodeSpace(" a b "), "a b");
    EXPECT_EQ(trimUnicodeSpace(" \n\u2028 "), "");
    EXPECT_EQ(trimUnicodeSpace(""), "");
    EXPECT_EQ(trimUnicodeSpace("\xff x \xfe"), "\xff x \xfe") << "invalid bytes are not white space";
}

TEST(ExternalIP, EndpointListSetting) {
    EXPECT_EQ(parseEndpointList("https://a.test/ip, https://b.test ,,https://c.test"),
              (Strings{"https://a.test/ip", "https://b.test", "https://c.test"}));
    EXPECT_EQ(parseEndpointList(""), Strings{});
    EXPECT_EQ(parseEndpointList(" , "), Strings{});
}

TEST(ExternalIP, BuiltInEndpointsUnlessAListIsConfigured) {
    // The list is a setting read at start, never the environment of the moment.
    const kestrune::testing::ScopedEnv later("AGENT_IP_ECHO_URLS", "http://127.0.0.1:1/from-the-environment");
    const auto builtIn = ipEchoEndpoints(std::nullopt);
    ASSERT_EQ(builtIn.size(), 3u);
    EXPECT_EQ(builtIn, defaultIPEchoEndpoints());
    for (const auto& url : builtIn) {
        EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
    }
    EXPECT_EQ(ipEchoEndpoints("http://127.0.0.1:1/a,http://127.0.0.1:1/b"),
              (Strings{"http://127.0.0.1:1/a", "http://127.0.0.1:1/b"}));
    EXPECT_EQ(ipEchoEndpoints(""), Strings{}) << "an empty list asks none";
}

class ExternalIPPeer : public ::testing::Test {
protected:
    void SetUp() override {
        peer_ = kestrune::testing::Peer::startPython("ip_echo.py");
        ASSERT_NE(peer_, nullptr);
        ca_ = std::make_unique<kestrune::testing::TrustedTestCA>(
            kestrune::testing::hostPath(peer_->info().value("ca", "")));
    }

    std::string https(const std::string& query) const {
        return "https://localhost:" + std::to_string(peer_->port()) + "/answer?" + query;
    }
    std::string plain(const std::string& query) const {
        return "http://127.0.0.1:" + std::to_string(peer_->info().value("plain_port", 0)) + "/answer?" + query;
    }
    std::string fetch(Strings endpoints, std::chrono::milliseconds timeout = kIPEchoTimeout) const {
        ExternalIPOptions options;
        options.endpoints = std::move(endpoints);
        options.timeout = timeout;
        options.trustedCaFile = ca_->extraRootCA();
        return fetchExternalIP(options);
    }

    // The discard port: nothing listens there in a test's network namespace.
    static std::string refused() { return "http://127.0.0.1:9/"; }

    std::unique_ptr<kestrune::testing::Peer> peer_;
    std::unique_ptr<kestrune::testing::TrustedTestCA> ca_;
};

TEST_F(ExternalIPPeer, AnAddressIsTakenWhateverTheStatusAndAnythingElseIsPassedOver) {
    EXPECT_EQ(fetch({https("body=203.0.113.7%0A")}), "203.0.113.7");
    EXPECT_EQ(fetch({https("status=500&body=%20198.51.100.4%20")}), "198.51.100.4");
    EXPECT_EQ(fetch({https("status=404&body=%3Chtml%3Enot%20found%3C/html%3E"), https("body=2001:db8::7")}),
              "2001:db8::7")
        << "an error page is not an address";
    EXPECT_EQ(fetch({https("status=404&body=not-an-address")}), "");
}

TEST(ExternalIP, OnlyOneAddressCountsAsAnAnswer) {
    struct Case {
        const char* text;
        bool address;
    } cases[] = {
        {"203.0.113.7", true},
        {"0.0.0.0", true},
        {"255.255.255.255", true},
        {"::1", true},
        {"2001:db8::7", true},
        {"::", true},
        {"1:2:3:4:5:6:7:8", true},
        {"::ffff:192.0.2.1", true},
        {"fe80::1:2", true},
        {"1::", true},
        {"256.1.1.1", false},
        {"1.2.3", false},
        {"01.2.3.4", false},
        {"1.2.3.4.5", false},
        {"1.2.3.4 ", false},
        {"", false},
        {"1:2:3:4:5:6:7:8:9", false},
        {"1::2::3", false},
        {"12345::", false},
        {"fe80::1%eth0", false},
        {"::ffff:1.2.3", false},
        {"1.2.3.4::", false},
        {"<html>", false},
        {"203.0.113.7\n198.51.100.1", false},
        {"1:2:3:4:5:6:7::8", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isAddressText(c.text), c.address) << c.text;
    }
}

TEST_F(ExternalIPPeer, BlankAndFailingEndpointsArePassedOver) {
    EXPECT_EQ(fetch({https("body=%20%0A%09%20"), https("status=500&body=192.0.2.44")}), "192.0.2.44");
    EXPECT_EQ(fetch({refused(), https("body="), https("body=192.0.2.45")}), "192.0.2.45");
    EXPECT_EQ(fetch({https("body=%C2%A0%E3%80%80"), plain("body=192.0.2.46")}), "192.0.2.46")
        << "Unicode white space counts as blank";
}

TEST_F(ExternalIPPeer, AllThreeFailingGiveEmptyText) {
    EXPECT_EQ(fetch({refused(), https("status=500&body=%20%20"), https("body=192.0.2.1&delay=3")},
                    std::chrono::milliseconds(300)),
              "");
    EXPECT_EQ(fetch({}), "");
}

TEST_F(ExternalIPPeer, AnAnswerPastTheLimitGivesWayToTheNext) {
    // The first answer comes after the limit and is abandoned; the next
    // endpoint's comes within it.
    EXPECT_EQ(fetch({https("body=192.0.2.9&delay=30"), https("body=192.0.2.10&delay=0.05")}, std::chrono::seconds(10)),
              "192.0.2.10");
}

// The endpoints are asked at once: a first one that holds the connection
// without answering does not hold the hello, whatever the limit, and its
// request is ended rather than left behind.
TEST_F(ExternalIPPeer, ASilentFirstEndpointDoesNotDelayTheNextOnesAnswer) {
    const std::string silent = "body=192.0.2.20&delay=3600";
    EXPECT_EQ(fetch({plain(silent), https("body=192.0.2.21")}, std::chrono::minutes(10)), "192.0.2.21");
#ifdef _WIN32
    if (kestrune::testing::underWine()) {
        // Wine's WinHTTP ends the cancelled request for its caller but keeps
        // its socket waiting in a thread of its own; Windows closes it with
        // the request handle.
        return;
    }
#endif
    const std::string abandoned = kestrune::testing::hostPath(peer_->dir() + "/abandoned.log");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (kestrune::testing::readFile(abandoned).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(kestrune::testing::readFile(abandoned), silent + "\n") << "the silent endpoint's request was closed";
}

// Until an address is in, the probe waits for the endpoints still asking,
// earlier ones too; endpoints that fail do not end it.
TEST_F(ExternalIPPeer, AnEarlierEndpointsLateAnswerIsWaitedForWhileTheOthersFail) {
    EXPECT_EQ(
        fetch({plain("body=192.0.2.30&delay=0.3"), refused(), https("status=500&body=oops")}, std::chrono::minutes(10)),
        "192.0.2.30");
}

TEST_F(ExternalIPPeer, ProbeAsksTheConfiguredList) {
    ExternalIPOptions options;
    options.endpoints = ipEchoEndpoints(refused() + "," + plain("body=") + ", " + plain("body=192.0.2.77%0D%0A"));
    EXPECT_EQ(fetchExternalIP(options), "192.0.2.77");
}

} // namespace
} // namespace kestrune::session
