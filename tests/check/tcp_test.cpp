/*
 * Runs TCP checks against loopback ports of a Python peer and against a host that does not answer,
 * and compares status, error text and latency. checkTCPWith starts the routine directly, so a
 * failure comes back as the error of a result; runCheck goes through Checker, where a failure
 * arrives as a payload with status down. A prepared check is run repeatedly and held to the
 * one-shot outcome.
 */
#include "check/tcp.h"

#include <thread>

#include <gtest/gtest.h>

#include "check/checker.h"
#include "engine/engine.h"
#include "testing/peer.h"

namespace kestrune::check {
namespace {

using namespace std::chrono_literals;
using protocol::AgentAssignmentConfig;
using protocol::Json;

// Blocks until the routine reports through done. The engine is a local and has to outlast that
// wait: one destroyed with a dial in flight calls nobody back.
RoutineResult checkTCPWith(const AgentAssignmentConfig& a, const std::string& ts, base::StopToken stop,
                           const TCPOptions& options) {
    engine::Engine engine({1, 1});
    return awaitRoutine([&](RoutineDone done) { startTCPWith(a, ts, stop, engine, options, std::move(done)); });
}

protocol::CheckResultPayload runCheck(const AgentAssignmentConfig& a) {
    engine::Engine engine({1, 1});
    return Checker(engine).run(a);
}

AgentAssignmentConfig tcpAssignment(Json config) {
    AgentAssignmentConfig a;
    a.AssignmentID = "as-tcp";
    a.TargetID = "tg-tcp";
    a.TargetType = "tcp";
    a.Config = std::move(config);
    return a;
}

TEST(TCPDialAddress, BracketsAnyHostWithAColon) {
    // Brackets depend on a colon alone: [::1] holds some, so it is bracketed a second time and
    // becomes [[::1]]:22, which the dial later rejects as having no port. The port is appended
    // unchecked, so -5 passes here and is refused only by the dial.
    struct Case {
        const char* host;
        std::int64_t port;
        const char* address;
    } cases[] = {
        {"10.0.0.5", 22, "10.0.0.5:22"},     {"fe80::1", 443, "[fe80::1]:443"},         {"[::1]", 22, "[[::1]]:22"},
        {"db.example", -5, "db.example:-5"}, {"fe80::1%eth0", 80, "[fe80::1%eth0]:80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tcpDialAddress(c.host, c.port), c.address);
    }
}

class TCPCheck : public ::testing::Test {
protected:
    // A peer that did not start is a fatal failure here, and GoogleTest then skips the test body,
    // so the accessors below may dereference target_.
    void SetUp() override {
        target_ = testing::Peer::startPython("tcp_target.py");
        ASSERT_NE(target_, nullptr);
    }
    int port() const { return target_->port(); }
    int port6() const { return target_->info()["port6"].get<int>(); }
    int closedPort() const { return target_->info()["closed"].get<int>(); }

    std::unique_ptr<testing::Peer> target_;
};

TEST_F(TCPCheck, ConnectsAndReportsOk) {
    // The port may be a fraction and loses it: with a peer on 40000, 40000.9 still dials 40000.
    // Keys the check has no use for are ignored.
    struct Case {
        Json config;
    } cases[] = {
        {Json{{"host", "127.0.0.1"}, {"port", port()}}},
        {Json{{"host", "127.0.0.1"}, {"port", port() + 0.9}}},
        {Json{{"host", "::1"}, {"port", port6()}}},
        {Json{{"host", "localhost"}, {"port", port()}, {"unrelated", "x"}}},
    };
    for (const auto& c : cases) {
        const auto result = checkTCPWith(tcpAssignment(c.config), "2026-12-15T07:00:00Z", {}, TCPOptions{});
        ASSERT_TRUE(result.ok()) << c.config.dump() << ": " << result.error();
        EXPECT_EQ(result->Status, "ok");
        EXPECT_EQ(result->Ts, "2026-12-15T07:00:00Z");
        EXPECT_EQ(result->TargetID, "tg-tcp");
        EXPECT_EQ(result->AssignmentID, "as-tcp");
        EXPECT_GE(result->LatencyMs, 0);
        EXPECT_LT(result->LatencyMs, 10000);
        EXPECT_TRUE(result->Error.empty());
        EXPECT_TRUE(result->Detail.is_null());
    }
}

TEST_F(TCPCheck, FailuresAreDownWithTheDialerText) {
    const std::string p = std::to_string(closedPort());
    // Failures come from two stages. An empty host, a host or port of the wrong type, or 0.5,
    // which is cut to 0, gives missing host/port. The ports -5 and 70000 are whole numbers other
    // than zero, so they get as far as the dial, which names the bad port.
    struct Case {
        Json config;
        std::string error;
    } cases[] = {
        {Json{{"host", "127.0.0.1"}, {"port", closedPort()}},
         "dial tcp 127.0.0.1:" + p + ": connect: connection refused"},
        {Json{{"host", "[::1]"}, {"port", port6()}},
         "dial tcp: address [[::1]]:" + std::to_string(port6()) + ": missing port in address"},
        {Json{{"host", "127.0.0.1"}, {"port", -5}}, "dial tcp: address -5: invalid port"},
        {Json{{"host", "127.0.0.1"}, {"port", 70000}}, "dial tcp: address 70000: invalid port"},
        {Json{{"host", "127.0.0.1"}, {"port", 0.5}}, "missing host/port"},
        {Json{{"host", "127.0.0.1"}, {"port", "22"}}, "missing host/port"},
        {Json{{"host", ""}, {"port", 22}}, "missing host/port"},
        {Json{{"host", 127}, {"port", 22}}, "missing host/port"},
    };
    for (const auto& c : cases) {
        const auto result = runCheck(tcpAssignment(c.config));
        EXPECT_EQ(result.Status, "down") << c.config.dump();
        EXPECT_EQ(result.Error, c.error) << c.config.dump();
        EXPECT_EQ(result.LatencyMs, 0);
    }
    // The text after the prefix comes from the machine's resolver, so only the start is compared;
    // rfind with position 0 matches there or not at all.
    const auto unknown = runCheck(tcpAssignment(Json{{"host", "no-such-host.invalid"}, {"port", 22}}));
    EXPECT_EQ(unknown.Status, "down");
    EXPECT_EQ(unknown.Error.rfind("dial tcp: lookup no-such-host.invalid: ", 0), 0u) << unknown.Error;
}

// Read once, run many times: every run of a prepared check ends as a check
// of the assignment itself would, and the prepared form keeps no settings.
TEST_F(TCPCheck, APreparedCheckGivesEveryRunTheOneShotOutcome) {
    const std::string p = std::to_string(closedPort());
    struct Case {
        Json config;
        const char* status;
        std::string error;
    } cases[] = {
        {Json{{"host", "127.0.0.1"}, {"port", port()}}, "ok", ""},
        {Json{{"host", "::1"}, {"port", port6()}}, "ok", ""},
        {Json{{"host", "localhost"}, {"port", port()}}, "ok", ""},
        {Json{{"host", "127.0.0.1"}, {"port", closedPort()}}, "down",
         "dial tcp 127.0.0.1:" + p + ": connect: connection refused"},
        {Json{{"host", "127.0.0.1"}, {"port", 70000}}, "down", "dial tcp: address 70000: invalid port"},
        {Json{{"host", ""}, {"port", 22}}, "down", "missing host/port"},
    };
    engine::Engine engine({1, 1});
    const Checker checker(engine);
    for (const auto& c : cases) {
        const auto a = tcpAssignment(c.config);
        const PreparedCheck prepared = checker.prepare(a);
        // The runs below therefore work only from what prepare read out of the config.
        EXPECT_TRUE(prepared.assignment().Config.is_null()) << c.config.dump();
        // Three runs of one object show that a run does not use it up or change it.
        for (int run = 0; run < 3; ++run) {
            const auto result = checker.run(prepared);
            EXPECT_EQ(result.Status, c.status) << c.config.dump() << " run " << run;
            EXPECT_EQ(result.Error, c.error) << c.config.dump() << " run " << run;
            EXPECT_EQ(result.TargetID, "tg-tcp");
            EXPECT_EQ(result.AssignmentID, "as-tcp");
            EXPECT_TRUE(result.Detail.is_null());
        }
        EXPECT_EQ(checker.run(a).Error, c.error) << "the one-shot form: " << c.config.dump();
    }
}

TEST(TCPCheckSilentPort, EndsAtTheLimitOrWhenStopped) {
    auto silent = testing::Peer::startPython("drop_netns.py");
    ASSERT_NE(silent, nullptr);
    const std::string host = silent->info()["host"];
    const auto a = tcpAssignment(Json{{"host", host}, {"port", 22}});

    auto started = std::chrono::steady_clock::now();
    // The option is the limit of the dial. The host drops the connect, so the full 300 ms must
    // pass before the timeout comes.
    auto result = checkTCPWith(a, "ts", {}, TCPOptions{300ms});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "dial tcp " + host + ":22: i/o timeout");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);

    base::StopSource stop;
    // The stop has to come from another thread, as checkTCPWith blocks this one; 100 ms lets the
    // dial get under way first. stop is declared before the jthread, whose destructor joins, so it
    // outlives its use there.
    std::jthread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    started = std::chrono::steady_clock::now();
    result = checkTCPWith(a, "ts", stop.get_token(), TCPOptions{});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "dial tcp " + host + ":22: operation was canceled");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "a stop ends the dial long before its limit";
}

} // namespace
} // namespace kestrune::check
