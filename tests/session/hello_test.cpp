// The hello: host facts, the inventory it is given, the public address asked
// of the configured endpoints (a real IP-echo peer on loopback).

#include "session/hello.h"

#include <gtest/gtest.h>

#include "session/host_identity.h"
#include "testing/peer.h"

namespace kestrune::session {
namespace {

TEST(Hello, CarriesTheHostFactsTheInventoryAndTheEchoedAddress) {
    auto peer = testing::Peer::startPython("ip_echo.py");
    ASSERT_NE(peer, nullptr);
    const std::string echo =
        "http://127.0.0.1:" + std::to_string(peer->info().value("plain_port", 0)) + "/answer?body=192.0.2.44";
    struct Case {
        std::vector<std::string> endpoints;
        std::string externalIP;
    };
    for (const Case& c : {Case{{echo}, "192.0.2.44"}, Case{{}, ""}}) {
        SCOPED_TRACE(c.endpoints.empty() ? "no endpoints" : "one endpoint");
        int collected = 0;
        const protocol::AgentToServerMessage hello = gatherHello(
            [&] {
                ++collected;
                protocol::SystemReport report;
                report.ComputerName = "inventory-name";
                report.ExternalIP = "198.51.100.1"; // the hello's own lookup replaces it
                return report;
            },
            c.endpoints);
        EXPECT_EQ(collected, 1);
        EXPECT_EQ(hello.Type, "hello");
        EXPECT_EQ(hello.Version, protocol::kProtocolVersion);
        EXPECT_EQ(hello.Hostname, hostname());
        ASSERT_TRUE(hello.Runtime.has_value());
        ASSERT_TRUE(hello.SystemReport.has_value());
        EXPECT_EQ(hello.SystemReport->ProtocolVer, protocol::kProtocolVersion);
        EXPECT_EQ(hello.SystemReport->ComputerName, "inventory-name");
        EXPECT_EQ(hello.SystemReport->ExternalIP, c.externalIP);
    }
}

// Without an inventory source the hello still goes, with an empty inventory.
TEST(Hello, WithoutAnInventorySourceTheReportIsEmpty) {
    const protocol::AgentToServerMessage hello = gatherHello(nullptr, {});
    ASSERT_TRUE(hello.SystemReport.has_value());
    EXPECT_EQ(hello.SystemReport->ComputerName, "");
    EXPECT_EQ(hello.SystemReport->ProtocolVer, protocol::kProtocolVersion);
}

} // namespace
} // namespace kestrune::session
