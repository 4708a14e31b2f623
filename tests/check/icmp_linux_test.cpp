// ICMP and ICMP group checks with ICMPv6 and with hosts that never answer,
// inside namespaces the tests create. (Wine has no raw ICMPv6.)

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "check/checker.h"
#include "check/ping.h"
#include "check/routines.h"
#include "engine/engine.h"
#include "ping_checks.h"
#include "ping_netns.h"

namespace kestrune::check {
namespace {

using testing::checkICMP;
using testing::checkICMPGroup;

using namespace std::chrono_literals;
using net::IpFamily;
using protocol::Json;
using testing::EchoNamespace;
using testing::EchoPeer;
using testing::SeenRequest;

using Messages = std::vector<std::vector<std::uint8_t>>;

// The type is a parameter because single and group checks share this helper. The settings must fit
// it: "host" for "icmp", "hosts" for "icmp_group".
protocol::AgentAssignmentConfig assignment(const char* type, Json config) {
    protocol::AgentAssignmentConfig a;
    a.AssignmentID = "as-7";
    a.TargetID = "tg-7";
    a.TargetType = type;
    a.Config = std::move(config);
    return a;
}

// A silent host costs the full limit, so it is kept short for the tests that wait for one.
PingOptions shortLimit() {
    PingOptions options;
    options.timeout = 400ms;
    return options;
}

TEST(CheckICMPV6, LoopbackIsOk) {
    auto result = checkICMP(assignment("icmp", {{"host", "::1"}}), "ts");
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->Status, "ok");
    // The text is fixed in form, with a plural even for one packet.
    EXPECT_EQ(result->Detail["echoRequestSent"], "1 packets");
    EXPECT_EQ(result->Detail["echoReplyReceived"], "1 packets");
}

TEST(CheckICMPSilent, SilentHostIsDownWithHostAndEngineOnly) {
    EchoNamespace ns;
    // The lambda only hands the result out. Fatal assertions return from the function they stand
    // in and need it to return void, so they stay outside.
    auto result = ns.run([] {
        return checkICMP(assignment("icmp", {{"host", testing::kSilentV4}}), "ts", {}, shortLimit());
    });
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->Status, "down");
    EXPECT_EQ(result->Error, std::string("no reply from ") + testing::kSilentV4);
    // Zero stands for "no reply"; the 400 ms spent waiting are not reported as a latency.
    EXPECT_EQ(result->LatencyMs, 0);
    // Comparing the whole object also shows that the two echo counts of a successful check are
    // absent.
    EXPECT_EQ(result->Detail, (Json{{"host", testing::kSilentV4}, {"engine", kEchoEngineName}}));
}

// A namespace where the kernel stays silent and two peers answer for
// 127.0.0.1 and ::1, each with its own measured delay (from the payload).
struct AnsweringPeers {
    // The ages are captured by value because the peers go on answering after this constructor has
    // returned. Every request gets a single reply.
    explicit AnsweringPeers(std::chrono::milliseconds v4Age, std::chrono::milliseconds v6Age)
        : ns(false), v4(ns, IpFamily::v4,
                        [v4Age](const SeenRequest& r) { return Messages{testing::agedReply(IpFamily::v4, r, v4Age)}; }),
          v6(ns, IpFamily::v6,
             [v6Age](const SeenRequest& r) { return Messages{testing::agedReply(IpFamily::v6, r, v6Age)}; }) {}
    // Must stay the first member: both peers are built from it, and members are destroyed in
    // reverse order, so it also outlives them.
    EchoNamespace ns;
    EchoPeer v4;
    EchoPeer v6;
};

TEST(CheckICMPGroupSilent, SecondHostSilentIsDegradedWithTheLargerLatency) {
    // The larger delay belongs to the last host. A check that kept the first latency, or stopped
    // at the silent host in the middle, would give a different total.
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
    // Equality of the whole entry shows that a silent host has an error and no latencyMs key.
    EXPECT_EQ(entries[1], (Json{{"host", testing::kSilentV4},
                                {"ok", false},
                                {"error", std::string("no reply from ") + testing::kSilentV4}}));
    EXPECT_EQ(entries[2]["host"], "::1");
    EXPECT_EQ(entries[2]["ok"], true);
    const auto first = entries[0]["latencyMs"].get<std::int64_t>();
    const auto third = entries[2]["latencyMs"].get<std::int64_t>();
    // Only lower bounds, since the real travel time comes on top of the delay set by the peer.
    EXPECT_GE(first, 100);
    EXPECT_GE(third, 300);
    // The group reports its slowest answer, not a sum: with 100 and 301 it would be 301.
    EXPECT_EQ(result->LatencyMs, std::max(first, third));
}

TEST(CheckICMPGroupSilent, OnlyHostSilentIsAllHostsDown) {
    EchoNamespace ns;
    const auto a = assignment("icmp_group", {{"hosts", Json::array({testing::kSilentV6})}});
    auto result = ns.run([&] { return checkICMPGroup(a, "ts", {}, shortLimit()); });
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->Status, "down");
    // With no host left the text changes: it is not "1 of 1 hosts down", and the status is "down"
    // where a partial failure gives "degraded".
    EXPECT_EQ(result->Error, "all hosts down");
    EXPECT_EQ(result->LatencyMs, 0);
    EXPECT_EQ(result->Detail,
              (Json{{"results", Json::array({Json{{"host", testing::kSilentV6},
                                                  {"ok", false},
                                                  {"error", std::string("no reply from ") + testing::kSilentV6}}})}}));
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
        // The key must be there even at zero; leaving it out is reserved for hosts that did not
        // answer.
        EXPECT_EQ(entry["latencyMs"], 0) << entry.dump();
    }
}

// Results of checks started together, gathered as each ends.
class Outcomes {
public:
    // Can be called once per check: every callback it makes adds to the same list, in the order
    // the checks end. The callbacks hold a pointer to this object, which must outlive them.
    RoutineDone collector() {
        return [this](RoutineResult result) {
            std::lock_guard lock(mutex_);
            results_.push_back(std::move(result));
            changed_.notify_all();
        };
    }
    // Moves the results out, so it is meant to be called once, with the full number of checks
    // started. It has no time limit of its own.
    std::vector<RoutineResult> waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return results_.size() >= count; });
        return std::move(results_);
    }
    std::size_t ended() {
        std::lock_guard lock(mutex_);
        return results_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RoutineResult> results_;
};

// Counts the entries of the task directory, one per thread; a default-built iterator marks the
// end.
std::size_t threadCount() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

// Checks in flight wait on the engine: hundreds of them to hosts that never
// answer add no thread, and each still ends at its own limit.
TEST(CheckICMPOnTheEngine, SilentChecksInFlightHoldNoThread) {
    EchoNamespace ns;
    PingOptions options;
    // Long enough for all the checks to be started and the threads counted while they are still
    // waiting.
    options.timeout = 1500ms;
    constexpr std::size_t kSingles = 300;
    constexpr std::size_t kGroups = 20;
    // Declared before the engine pointer and therefore destroyed after it, so the callbacks'
    // target is still there while the engine shuts down.
    Outcomes outcomes;
    // The engine's threads start in the namespace: a group probes its later
    // hosts from them.
    std::unique_ptr<engine::Engine> running;
    const auto [before, during] = ns.run([&] {
        // Held by the pointer outside the lambda because the checks are still in flight when
        // ns.run returns; an engine local to the lambda would end there.
        running = std::make_unique<engine::Engine>(engine::EngineOptions{.threads = 2, .lookupThreads = 1});
        engine::Engine& engine = *running;
        // Taken after the engine is built, so its own threads are part of the baseline and only
        // what the checks add can show.
        const std::size_t threadsBefore = threadCount();
        for (std::size_t i = 0; i < kSingles; ++i) {
            startICMPWith(assignment("icmp", {{"host", testing::kSilentV4}}), "ts", {}, engine, options,
                          outcomes.collector());
        }
        for (std::size_t i = 0; i < kGroups; ++i) {
            startICMPGroupWith(
                assignment("icmp_group",
                           {{"hosts", Json::array({testing::kSilentV4, testing::kSilentV6, testing::kSilentV4})}}),
                "ts", {}, engine, options, outcomes.collector());
        }
        // Counted straight after the last start, with the checks still inside their limit.
        return std::pair{threadsBefore, threadCount()};
    });
    const auto results = outcomes.waitFor(kSingles + kGroups);
    // A thread per check would add hundreds; a loose bound leaves room for
    // whatever the sanitizers start.
    EXPECT_LE(during, before + 2) << "with " << kSingles + kGroups << " checks started";
    std::size_t singles = 0;
    // Results arrive in the order the checks end, so position says nothing about the kind; the
    // "results" key in the detail marks a group.
    for (const auto& result : results) {
        ASSERT_TRUE(result.ok()) << result.error();
        if (result->Detail.contains("results")) {
            EXPECT_EQ(result->Error, "all hosts down");
            for (const auto& entry : result->Detail["results"]) {
                // A group lists different hosts, so each message is compared with the host of its
                // own entry.
                EXPECT_EQ(entry["error"], "no reply from " + entry["host"].get<std::string>());
            }
            continue;
        }
        ++singles;
        EXPECT_EQ(result->Status, "down");
        EXPECT_EQ(result->Error, std::string("no reply from ") + testing::kSilentV4);
    }
    // With 320 results in all, exactly 300 singles means that the other 20 were groups.
    EXPECT_EQ(singles, kSingles);
}

// A stop reaches every ICMP check in flight through the dispatcher: with an
// hour's limit, only the stop can end them.
TEST(CheckICMPOnTheEngine, StopEndsEveryCheckInFlight) {
    EchoNamespace ns;
    engine::Engine engine({.threads = 2, .lookupThreads = 1});
    PingOptions options;
    options.timeout = std::chrono::hours(1);
    Dispatch dispatch;
    // The dispatcher's call has no place for ping options, so this function adds the hour's limit.
    // It refers to options by reference, which must therefore outlive the checks.
    dispatch.icmp = [&](const protocol::AgentAssignmentConfig& a, const std::string& ts, base::StopToken stop,
                        engine::Engine& on,
                        RoutineDone done) { startICMPWith(a, ts, std::move(stop), on, options, std::move(done)); };
    dispatch.icmpGroup = [&](const protocol::AgentAssignmentConfig& a, const std::string& ts, base::StopToken stop,
                             engine::Engine& on, RoutineDone done) {
        startICMPGroupWith(a, ts, std::move(stop), on, options, std::move(done));
    };
    const Checker checker(engine, dispatch);
    base::StopSource stop;
    // These three are destroyed before the engine, although callbacks started on it use them. The
    // wait at the end of the test, for every single result, makes sure that no callback is left by
    // then.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<protocol::CheckResultPayload> results;
    const std::vector<protocol::AgentAssignmentConfig> runs = {
        assignment("icmp", {{"host", testing::kSilentV4}}),
        assignment("icmp", {{"host", testing::kSilentV6}}),
        assignment("icmp_group", {{"hosts", Json::array({testing::kSilentV4, testing::kSilentV6})}}),
    };
    ns.run([&] {
        for (int round = 0; round < 20; ++round) {
            for (const auto& a : runs) {
                // start is used here only for assignments that can run on the engine, so that is
                // confirmed first.
                ASSERT_TRUE(Checker::startsOnEngine(a));
                checker.start(a, stop.get_token(), [&](protocol::CheckResultPayload result) {
                    std::lock_guard lock(mutex);
                    results.push_back(std::move(result));
                    changed.notify_all();
                });
            }
        }
    });
    stop.request_stop();
    std::unique_lock lock(mutex);
    // Twenty rounds of three assignments make 60 results. The stop is requested once all have been
    // started, and every one of them still has to report.
    changed.wait(lock, [&] { return results.size() == 20 * runs.size(); });
    for (const auto& result : results) {
        // A stopped check does not vanish: the checker turns its end into a normal result with the
        // status "down".
        EXPECT_EQ(result.Status, "down");
    }
}

} // namespace
} // namespace kestrune::check
