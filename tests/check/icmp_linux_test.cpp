// ICMP and ICMP group checks with ICMPv6 and with hosts that never answer,
// inside namespaces the tests create. (Wine has no raw ICMPv6.)

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check/ping.h"
#include "check/routines.h"
#include "ping_netns.h"

namespace kestrune::check {
namespace {

using namespace std::chrono_literals;
using platform::IpFamily;
using protocol::Json;
using testing::EchoNamespace;
using testing::EchoPeer;
using testing::SeenRequest;

using Messages = std::vector<std::vector<std::uint8_t>>;

protocol::AgentAssignmentConfig assignment(const char* type, Json config) {
    protocol::AgentAssignmentConfig a;
    a.AssignmentID = "as-7";
    a.TargetID = "tg-7";
    a.TargetType = type;
    a.Config = std::move(config);
    return a;
}

PingOptions shortLimit() {
    PingOptions options;
    options.timeout = 400ms;
    return options;
}

TEST(CheckICMPV6, LoopbackIsOk) {
    auto result = checkICMP(assignment("icmp", {{"host", "::1"}}), "ts");
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->Status, "ok");
    EXPECT_EQ(result->Detail["echoRequestSent"], "1 packets");
    EXPECT_EQ(result->Detail["echoReplyReceived"], "1 packets");
}

TEST(CheckICMPSilent, SilentHostIsDownWithHostAndEngineOnly) {
    EchoNamespace ns;
    auto result = ns.run([] {
        return checkICMP(assignment("icmp", {{"host", testing::kSilentV4}}), "ts", {}, shortLimit());
    });
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->Status, "down");
    EXPECT_EQ(result->Error, std::string("no reply from ") + testing::kSilentV4);
    EXPECT_EQ(result->LatencyMs, 0);
    EXPECT_EQ(result->Detail, (Json{{"host", testing::kSilentV4}, {"engine", kEchoEngineName}}));
}

// A namespace where the kernel stays silent and two peers answer for
// 127.0.0.1 and ::1, each with its own measured delay (from the payload).
struct AnsweringPeers {
    explicit AnsweringPeers(std::chrono::milliseconds v4Age, std::chrono::milliseconds v6Age)
        : ns(false),
          v4(ns, IpFamily::v4, [v4Age](const SeenRequest& r) {
              return Messages{testing::agedReply(IpFamily::v4, r, v4Age)};
          }),
          v6(ns, IpFamily::v6, [v6Age](const SeenRequest& r) {
              return Messages{testing::agedReply(IpFamily::v6, r, v6Age)};
          }) {}
    EchoNamespace ns;
    EchoPeer v4;
    EchoPeer v6;
};

TEST(CheckICMPGroupSilent, SecondHostSilentIsDegradedWithTheLargerLatency) {
    AnsweringPeers peers(100ms, 300ms);
    const auto a = assignment("icmp_group", {{"hosts", Json::array({"127.0.0.1", testing::kSilentV4, "::1"})}});
    auto result = peers.ns.run([&] { return checkICMPGroup(a, "ts", {}, shortLimit()); });
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->Status, "degraded");
    EXPECT_EQ(result->Error, "1 of 3 hosts down");
    const auto& entries = result->Detail.at("results");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0]["host"], "127.0.0.1");
    EXPECT_EQ(entries[0]["ok"], true);
    EXPECT_EQ(entries[1], (Json{{"host", testing::kSilentV4},
                                {"ok", false},
                                {"error", std::string("no reply from ") + testing::kSilentV4}}));
    EXPECT_EQ(entries[2]["host"], "::1");
    EXPECT_EQ(entries[2]["ok"], true);
    const auto first = entries[0]["latencyMs"].get<std::int64_t>();
    const auto third = entries[2]["latencyMs"].get<std::int64_t>();
    EXPECT_GE(first, 100);
    EXPECT_GE(third, 300);
    EXPECT_EQ(result->LatencyMs, std::max(first, third));
}

TEST(CheckICMPGroupSilent, OnlyHostSilentIsAllHostsDown) {
    EchoNamespace ns;
    const auto a = assignment("icmp_group", {{"hosts", Json::array({testing::kSilentV6})}});
    auto result = ns.run([&] { return checkICMPGroup(a, "ts", {}, shortLimit()); });
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->Status, "down");
    EXPECT_EQ(result->Error, "all hosts down");
    EXPECT_EQ(result->LatencyMs, 0);
    EXPECT_EQ(result->Detail, (Json{{"results", Json::array({Json{{"host", testing::kSilentV6},
                                                                  {"ok", false},
                                                                  {"error", std::string("no reply from ") +
                                                                                testing::kSilentV6}}})}}));
}

TEST(CheckICMPGroupSilent, SubMillisecondRepliesGiveZeroOnlyInTheEntries) {
    // Payloads stamped ahead of their arrival (a wall clock stepped back)
    // count as instant replies: a deterministic zero-millisecond reply.
    AnsweringPeers peers(-10s, -10s);
    const auto a = assignment("icmp_group", {{"hosts", Json::array({"127.0.0.1", "::1"})}});
    auto result = peers.ns.run([&] { return checkICMPGroup(a, "ts", {}, shortLimit()); });
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->Status, "ok");
    EXPECT_EQ(result->LatencyMs, 0);
    for (const auto& entry : result->Detail.at("results")) {
        EXPECT_EQ(entry["ok"], true);
        EXPECT_EQ(entry["latencyMs"], 0) << entry.dump();
    }
}

} // namespace
} // namespace kestrune::check
