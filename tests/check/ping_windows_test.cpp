// The echo engine on Windows: the system resolver, and both routes of the
// engine (raw sockets, and IcmpSendEcho2 / Icmp6SendEcho2 for a process that
// may not open raw sockets) against the system's own ICMP on loopback, with
// the same results. The suites run as root inside a namespace, so the raw
// route opens here; the system route is forced.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "check/ping.h"
#include "net/resolver.h"
#include "check/routines.h"
#include "ping_checks.h"
#include "testing/peer.h"
#include "testing/wine.h"

namespace kestrune::check {
namespace {

using testing::checkICMP;
using testing::checkICMPGroup;

using namespace std::chrono_literals;
using net::IpAddress;
using net::IpFamily;
using protocol::Json;

TEST(PingHostResolution, UnresolvableNameIsAPingError) {
    auto ping = PingHost("kestrune-unresolvable.invalid", 1s, 0);
    ASSERT_FALSE(ping.ok());
    EXPECT_EQ(ping.error().rfind("ping: lookup kestrune-unresolvable.invalid: ", 0), 0u) << ping.error();
}

PingOptions through(EchoRoute route) {
    PingOptions options;
    options.route = route;
    options.interval = 20ms;
    return options;
}

std::string routeName(const ::testing::TestParamInfo<EchoRoute>& info) {
    return info.param == EchoRoute::rawSocket ? "RawSocket" : "SystemEcho";
}

class EchoRoutes : public ::testing::TestWithParam<EchoRoute> {};

// The same probes give the same results on either route.
TEST_P(EchoRoutes, LoopbackProbesGiveTheSameResults) {
    struct Case {
        const char* host;
        std::int64_t retries;
        const char* sent;
    };
    PingOptions options = through(GetParam());
    options.lookup = [](const std::string&) -> base::Result<std::vector<IpAddress>> {
        return std::vector<IpAddress>{*net::parseAddressLiteral("::1"), *net::parseAddressLiteral("127.0.0.3")};
    };
    for (const auto& c : std::vector<Case>{{"127.0.0.1", 0, "1 packets"},
                                           {"127.0.0.2", -3, "1 packets"},
                                           {"127.0.0.1", 2, "3 packets"},
                                           {"loop.example", 0, "1 packets"}}) {
        auto ping = PingHost(c.host, 10s, c.retries, options);
        ASSERT_TRUE(ping.ok()) << c.host << ": " << ping.error();
        EXPECT_EQ(ping->Sent, c.sent) << c.host;
        EXPECT_EQ(ping->Received, c.sent) << c.host;
        EXPECT_GE(ping->LatencyMs, 0) << c.host;
    }
}

// A host beyond loopback: a namespace of its own behind a veth pair, whose
// kernel answers echo requests (only TCP is dropped there).
TEST_P(EchoRoutes, AHostInAnotherNamespaceAnswers) {
    auto host = kestrune::testing::Peer::startPython("drop_netns.py");
    ASSERT_NE(host, nullptr);
    const std::string address = host->info()["host"];
    auto ping = PingHost(address, 10s, 1, through(GetParam()));
    ASSERT_TRUE(ping.ok()) << address << ": " << ping.error();
    EXPECT_EQ(ping->Sent, "2 packets");
    EXPECT_EQ(ping->Received, "2 packets");
}

TEST_P(EchoRoutes, FiftyConcurrentProbesEachCountTheirOwnReplies) {
    if (GetParam() == EchoRoute::systemEcho && kestrune::testing::underWine()) {
        GTEST_SKIP() << "Wine's ntdll faults now and then with many IcmpSendEcho2 requests in flight at once";
    }
    std::vector<base::Result<EchoStats>> outcomes(50, base::Error{"not run"});
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            threads.emplace_back([&outcomes, i] {
                const std::string host = i % 2 == 0 ? "127.0.0.1" : "127.0.0." + std::to_string(i + 1);
                auto run = EchoRun::create(host);
                if (!run) {
                    outcomes[i] = base::Error{run.error()};
                    return;
                }
                outcomes[i] = run->run({.count = 3, .timeout = 20s, .interval = 10ms, .route = GetParam()});
            });
        }
    }
    for (const auto& outcome : outcomes) {
        ASSERT_TRUE(outcome.ok()) << outcome.error();
        EXPECT_EQ(outcome->sent, 3);
        EXPECT_EQ(outcome->received, 3);
    }
}

// The run is waiting for its next request, a minute away, when the stop
// comes (or has not started yet): either way it ends at once rather than
// after its two-minute limit.
TEST_P(EchoRoutes, StopEndsAWaitingRun) {
    auto run = EchoRun::create("127.0.0.1");
    ASSERT_TRUE(run.ok());
    base::StopSource stop;
    base::Result<EchoStats> stats = base::Error{"not run"};
    std::jthread runner([&] {
        stats = run->run({.count = 2, .timeout = 120s, .interval = 60s, .route = GetParam()}, stop.get_token());
    });
    stop.request_stop();
    runner.join();
    ASSERT_TRUE(stats.ok()) << stats.error();
    EXPECT_LE(stats->sent, 1);
}

TEST_P(EchoRoutes, ChecksReportTheSameFields) {
    const PingOptions options = through(GetParam());
    protocol::AgentAssignmentConfig icmp;
    icmp.AssignmentID = "as-1";
    icmp.TargetID = "tg-1";
    icmp.TargetType = "icmp";
    icmp.Config = Json{{"host", "127.0.0.1"}};
    auto single = checkICMP(icmp, "ts", {}, options);
    ASSERT_TRUE(single.ok()) << single.error();
    EXPECT_EQ(single->Status, "ok");
    EXPECT_EQ(single->Error, "");
    EXPECT_EQ(single->Detail, (Json{{"host", "127.0.0.1"},
                                    {"engine", kEchoEngineName},
                                    {"echoRequestSent", "1 packets"},
                                    {"echoReplyReceived", "1 packets"}}));

    PingOptions failing = options;
    failing.lookup = [](const std::string& name) -> base::Result<std::vector<IpAddress>> {
        return base::Error{"lookup " + name + ": no such host"};
    };
    auto group = icmp;
    group.TargetType = "icmp_group";
    group.Config = Json{{"hosts", Json::array({"127.0.0.1", "gone.example", "127.0.0.2"})}};
    auto result = checkICMPGroup(group, "ts", {}, failing);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->Status, "degraded");
    EXPECT_EQ(result->Error, "1 of 3 hosts down");
    const auto& entries = result->Detail.at("results");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0]["ok"], true);
    EXPECT_EQ(entries[1],
              (Json{{"host", "gone.example"}, {"ok", false}, {"error", "ping: lookup gone.example: no such host"}}));
    EXPECT_EQ(entries[2]["ok"], true);
    EXPECT_EQ(result->LatencyMs,
              std::max(entries[0]["latencyMs"].get<std::int64_t>(), entries[2]["latencyMs"].get<std::int64_t>()));
}

INSTANTIATE_TEST_SUITE_P(Routes, EchoRoutes, ::testing::Values(EchoRoute::rawSocket, EchoRoute::systemEcho), routeName);

// IPv6 goes through Icmp6SendEcho2 when the raw route cannot open. Wine has
// neither raw ICMPv6 nor Icmp6*: there both routes fail to open, and the
// error stays the raw socket's.
TEST(EchoRouteV6, LoopbackAnswersThroughTheSystemEchoService) {
    auto forced = PingHost("::1", 5s, 0, through(EchoRoute::systemEcho));
    auto automatic = PingHost("::1", 5s, 0);
    if (kestrune::testing::underWine()) {
        ASSERT_FALSE(forced.ok());
        EXPECT_EQ(forced.error().rfind("ping run: icmp handle: ", 0), 0u) << forced.error();
        ASSERT_FALSE(automatic.ok());
        EXPECT_EQ(automatic.error().rfind("ping run: socket: ", 0), 0u) << automatic.error();
        return;
    }
    for (const auto* ping : {&forced, &automatic}) {
        ASSERT_TRUE(ping->ok()) << ping->error();
        EXPECT_EQ((*ping)->Sent, "1 packets");
        EXPECT_EQ((*ping)->Received, "1 packets");
    }
}

} // namespace
} // namespace kestrune::check
