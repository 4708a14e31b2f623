// The ICMP and ICMP group checks against the kernel's ICMP on 127.0.0.1
// (also under Wine), and their configuration faults.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check/ping.h"
#include "check/routines.h"
#include "ping_checks.h"

namespace kestrune::check {
namespace {

using testing::checkICMP;
using testing::checkICMPGroup;

using namespace std::chrono_literals;
using protocol::Json;

// Single and group checks share this helper, so the type is passed in; the identifiers are fixed
// for comparison with the result.
protocol::AgentAssignmentConfig assignment(const char* type, Json config) {
    protocol::AgentAssignmentConfig a;
    a.AssignmentID = "as-1";
    a.TargetID = "tg-1";
    a.IntervalSec = 30;
    a.TargetType = type;
    a.Config = std::move(config);
    return a;
}

// Keys come in the object's own iteration order, which the callers expect to be alphabetical.
// Comparing the full list catches missing and additional keys alike.
std::vector<std::string> keysOf(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) {
        keys.push_back(item.key());
    }
    return keys;
}

TEST(CheckICMP, LoopbackIsOkWithTheFourDetailKeys) {
    const auto a = assignment("icmp", {{"host", "127.0.0.1"}});
    auto result = checkICMP(a, "2026-01-02T03:04:05Z");
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->TargetID, "tg-1");
    EXPECT_EQ(result->AssignmentID, "as-1");
    EXPECT_EQ(result->Ts, "2026-01-02T03:04:05Z");
    EXPECT_EQ(result->Status, "ok");
    EXPECT_EQ(result->Error, "");
    // The kernel can answer on loopback in under a millisecond, so zero is allowed.
    EXPECT_GE(result->LatencyMs, 0);
    EXPECT_EQ(keysOf(result->Detail),
              (std::vector<std::string>{"echoReplyReceived", "echoRequestSent", "engine", "host"}));
    EXPECT_EQ(result->Detail["host"], "127.0.0.1");
    EXPECT_EQ(result->Detail["engine"], kEchoEngineName);
    EXPECT_EQ(result->Detail["echoRequestSent"], "1 packets");
    EXPECT_EQ(result->Detail["echoReplyReceived"], "1 packets");
}

TEST(CheckICMP, UnresolvableHostIsDownWithHostAndEngine) {
    PingOptions options;
    // Stands in for name resolution, so the outcome depends on no resolver or network.
    options.lookup = [](const std::string& name) -> base::Result<std::vector<net::IpAddress>> {
        return base::Error{"lookup " + name + ": no such host"};
    };
    auto result = checkICMP(assignment("icmp", {{"host", "db.example"}}), "ts", {}, options);
    // A name that cannot be resolved is a finding about the host: it gives a "down" result,
    // whereas a missing host in the settings gives an error and no result.
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->Status, "down");
    // The lookup's own message is kept whole behind a "ping: " prefix.
    EXPECT_EQ(result->Error, "ping: lookup db.example: no such host");
    EXPECT_EQ(result->LatencyMs, 0);
    EXPECT_EQ(result->Detail, (Json{{"host", "db.example"}, {"engine", kEchoEngineName}}));
}

TEST(CheckICMP, MissingHostIsARoutineError) {
    // Values of the wrong type are not converted, a list is not accepted in place of one host, and
    // the key is case-sensitive, so "Host" counts as missing.
    for (const Json& config : {Json::object(), Json{{"host", ""}}, Json{{"host", 127}}, Json{{"host", nullptr}},
                               Json{{"host", Json::array({"127.0.0.1"})}}, Json{{"Host", "127.0.0.1"}}, Json()}) {
        auto result = checkICMP(assignment("icmp", config), "ts");
        ASSERT_FALSE(result.ok()) << config.dump();
        EXPECT_EQ(result.error(), "missing host") << config.dump();
    }
}

TEST(CheckICMPGroup, HostListFaultsAreRoutineErrors) {
    struct Case {
        Json config;
        const char* error;
    };
    // Two errors divide the cases. Anything but a non-empty array is "missing hosts", including a
    // comma-separated string, which is not split. An array with entries but no non-empty string
    // among them is "no valid hosts".
    const std::vector<Case> cases = {
        {Json::object(), "missing hosts"},
        {Json{{"hosts", Json::array()}}, "missing hosts"},
        {Json{{"hosts", "127.0.0.1,127.0.0.2"}}, "missing hosts"},
        {Json{{"hosts", Json::object({{"a", "127.0.0.1"}})}}, "missing hosts"},
        {Json{{"hosts", Json::array({"", 5})}}, "no valid hosts"},
        {Json{{"hosts", Json::array({nullptr, true, Json::array({"127.0.0.1"}), ""})}}, "no valid hosts"},
    };
    for (const auto& c : cases) {
        auto result = checkICMPGroup(assignment("icmp_group", c.config), "ts");
        // The settings are printed on failure because several cases share the same error text.
        ASSERT_FALSE(result.ok()) << c.config.dump();
        EXPECT_EQ(result.error(), c.error) << c.config.dump();
    }
}

TEST(CheckICMPGroup, AllHostsAnsweringIsOkWithOneEntryPerListedHost) {
    // Non-strings and empty strings are skipped; a host listed twice is
    // probed twice.
    const auto a = assignment("icmp_group", {{"hosts", Json::array({"127.0.0.1", 7, "", "127.0.0.2", "127.0.0.1"})}});
    auto result = checkICMPGroup(a, "ts");
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->Status, "ok");
    EXPECT_EQ(result->Error, "");
    const auto& entries = result->Detail.at("results");
    // Five entries are listed; the number 7 and the empty string drop out, which leaves three.
    ASSERT_EQ(entries.size(), 3u);
    // Starts at zero, which is also the right maximum when every reply took less than a
    // millisecond.
    std::int64_t slowest = 0;
    // The list order is kept and the repeated address has an entry of its own at the end, not
    // merged with the first.
    const char* hosts[] = {"127.0.0.1", "127.0.0.2", "127.0.0.1"};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // A host that answered has no "error" key, not even an empty one.
        EXPECT_EQ(keysOf(entries[i]), (std::vector<std::string>{"host", "latencyMs", "ok"}));
        EXPECT_EQ(entries[i]["host"], hosts[i]);
        EXPECT_EQ(entries[i]["ok"], true);
        // Present even when the reply took less than a millisecond (0).
        ASSERT_TRUE(entries[i]["latencyMs"].is_number_integer());
        slowest = std::max(slowest, entries[i]["latencyMs"].get<std::int64_t>());
    }
    // The group's latency is the largest of its entries: replies of 0, 1 and 0 ms give 1.
    EXPECT_EQ(result->LatencyMs, slowest);
}

} // namespace
} // namespace kestrune::check
