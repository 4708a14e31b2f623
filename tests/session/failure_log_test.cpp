// Connection failure lines: every one on standard error, the forwarder (the Event Log on Windows) rate-limited.

#include "session/failure_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session_harness.h"

namespace kestrune::session {
namespace {

using namespace harness;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::WsBackend;

// The rule on its own: the first failure is forwarded, then one per interval.
TEST(ClientFailureLines, TheForwarderGetsTheFirstFailureThenOnePerInterval) {
    struct Case {
        Ms every;
        std::size_t forwarded;
    };
    for (const Case c : {Case{0ms, 3}, Case{1h, 1}}) {
        Logs logs;
        Forwarded forwarded;
        FailureLog failures(c.every);
        for (int i = 0; i < 3; ++i) {
            failures.error("ws: connect error: dial: refused " + std::to_string(i));
        }
        EXPECT_EQ(logs.containing("ws: connect error: dial: refused ").size(), 3u);
        EXPECT_EQ(forwarded.at(base::LogLevel::error, "ws: connect error: dial: refused ").size(), c.forwarded)
            << "every " << c.every.count() << " ms";
    }
}

// The line of each attempt reaches the forwarder once per interval, and not
// while a failure forwarded within the interval says more.
TEST(ClientFailureLines, AttemptLinesGiveWayToForwardedFailures) {
    struct Case {
        Ms every;
        std::size_t attemptsForwarded;
    };
    for (const Case c : {Case{0ms, 3}, Case{1h, 1}}) {
        Logs logs;
        Forwarded forwarded;
        FailureLog failures(c.every);
        for (int i = 0; i < 3; ++i) {
            failures.info("ws: connecting to ws://backend/" + std::to_string(i));
            failures.error("ws: connect error: dial: refused");
        }
        EXPECT_EQ(logs.containing("ws: connecting to ").size(), 3u);
        EXPECT_EQ(forwarded.at(base::LogLevel::info, "ws: connecting to ").size(), c.attemptsForwarded)
            << "every " << c.every.count() << " ms";
    }
}

// Every failed dial is an error line on standard error; the forwarder gets
// the first and then one per forwardedFailureEvery.
TEST(ClientFailureLines, FailedDialsAreErrorsForwardedAtMostOncePerInterval) {
    int port = 0;
    {
        auto gone = WsBackend::start({"--silent"});
        ASSERT_TRUE(gone);
        port = gone->port();
    }
    struct Case {
        Ms every;
        bool everyOneForwarded;
    };
    for (const Case c : {Case{0ms, true}, Case{1h, false}}) {
        Logs logs;
        Forwarded forwarded;
        ClientOptions options = quickRedialOptions();
        options.forwardedFailureEvery = c.every;
        auto client = NewClient("ws://127.0.0.1:" + std::to_string(port) + "/agent/ws", "t", nullptr, options);
        {
            Running running(*client);
            ASSERT_TRUE(logs.waitFor("ws: connect error: dial: ", 3, 60s));
        }
        const auto written = logs.containing("ws: connect error: dial: ").size();
        const auto sent = forwarded.at(base::LogLevel::error, "ws: connect error: dial: ").size();
        EXPECT_EQ(sent, c.everyOneForwarded ? written : 1u) << "every " << c.every.count() << " ms";
        EXPECT_EQ(forwarded.at(base::LogLevel::info, "ws: connect error").size(), 0u);
        // The line before each dial: the first of the outage only, since
        // the forwarded failures tell the rest.
        const auto dials = logs.containing("ws: connecting to ").size();
        EXPECT_GE(dials, 3u);
        EXPECT_EQ(forwarded.at(base::LogLevel::info, "ws: connecting to ").size(), c.everyOneForwarded ? dials : 1u);
    }
}

TEST(ClientFailureLines, AReadErrorIsAForwardedError) {
    auto backend = WsBackend::start();
    ASSERT_TRUE(backend);
    Logs logs;
    Forwarded forwarded;
    auto client = NewClient(backend->url(), "t", nullptr, quickRedialOptions());
    Running running(*client);
    ASSERT_TRUE(backend->waitForCount("message", 1));
    backend->command({{"close", 1000}});
    ASSERT_TRUE(logs.waitFor("ws: read error: ", 1));
    ASSERT_TRUE(backend->waitForCount("connect", 2));
    EXPECT_EQ(forwarded.at(base::LogLevel::error, "ws: read error: ").size(), 1u);
}
} // namespace
} // namespace kestrune::session
