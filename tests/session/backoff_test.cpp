// The back-off between dials: the rule, and what the client does with it against a real backend.

#include "session/backoff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session_harness.h"

namespace kestrune::session {
namespace {

using namespace harness;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::WsBackend;

TEST(ClientBackoff, DelaysFollowTheDoublingRuleWithJitter) {
    const BackoffOptions options;
    struct Case {
        std::int64_t attempt;
        double r;
        std::int64_t ms;
    };
    const double top = 0.9999999;
    for (const auto& c : std::vector<Case>{{0, 0.0, 1000},
                                           {0, 0.5, 1000},
                                           {0, top, 1199},
                                           {1, 0.0, 1600},
                                           {1, top, 2399},
                                           {2, 0.0, 3200},
                                           {3, top, 9599},
                                           {4, 0.0, 12800},
                                           {5, 0.0, 24000},
                                           {5, top, 35999},
                                           {20, 0.5, 30000}}) {
        EXPECT_EQ(reconnectDelayFor(c.attempt, c.r, options).count(), c.ms) << c.attempt << " " << c.r;
    }

    // The back-off advances its attempt counter, which stops at 20, and
    // takes its jitter from the injected source; a reset starts it again.
    std::vector<double> draws{0.0, top, 0.5};
    std::size_t next = 0;
    Backoff backoff(options, [&] { return draws[next++ % draws.size()]; });
    std::vector<std::int64_t> got;
    for (int i = 0; i < 6; ++i) {
        got.push_back(backoff.next().count());
    }
    EXPECT_EQ(got, (std::vector<std::int64_t>{1000, 2399, 4000, 6400, 19199, 30000}));
    for (int i = 0; i < 40; ++i) {
        const auto delay = backoff.next().count();
        EXPECT_GE(delay, 24000);
        EXPECT_LT(delay, 36000);
    }
    backoff.reset();
    next = 0;
    EXPECT_EQ(backoff.next().count(), 1000);

    // Without an injected source the draws stay within the jitter.
    Backoff own(options, nullptr);
    for (int i = 0; i < 20; ++i) {
        const auto delay = own.next().count();
        EXPECT_GE(delay, 1000);
        EXPECT_LT(delay, 36000);
    }
}

// A peer that accepts and drops right after the hello does not reset the
// back-off: the dials slow down as after failed ones. One whose backend has
// spoken first counts as healthy, and the next dial comes after the base delay.
TEST(ClientSession, TheBackOffStartsAgainOnlyAfterAHealthyConnection) {
    struct Case {
        std::vector<std::string> backendArgs;
        bool grows;
    } cases[] = {{{"--drop-after-hello"}, true}, {{"--drop-after-hello", "--greet", R"({"type":"ack"})"}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.grows ? "dropped after the hello" : "greeted, then dropped");
        auto backend = WsBackend::start(c.backendArgs);
        ASSERT_TRUE(backend);
        ClientOptions options = quickOptions();
        options.backoff.base = 300ms;
        options.backoff.min = 300ms;
        options.backoff.max = 10s;
        options.backoff.jitter = 0;
        auto client = NewClient(backend->url(), "t", nullptr, options);
        std::vector<double> gaps;
        {
            Running running(*client);
            ASSERT_TRUE(backend->waitForCount("connect", 4, 30s));
        }
        const auto connects = backend->events("connect");
        for (std::size_t i = 1; i < 4; ++i) {
            gaps.push_back(connects[i].value("t", 0.0) - connects[i - 1].value("t", 0.0));
        }
        if (c.grows) {
            // 300, 600, 1200 ms at least: each wait doubles.
            EXPECT_GE(gaps[2], 1.2) << gaps[0] << " " << gaps[1] << " " << gaps[2];
        } else {
            // The base delay each time; far below a doubled one even on a
            // slow host.
            EXPECT_LT(gaps[2], 1.2) << gaps[0] << " " << gaps[1] << " " << gaps[2];
        }
    }
}

TEST(ClientSession, WithTheBackendDownDialsAreSpacedByTheBackoff) {
    int port = 0;
    {
        auto gone = WsBackend::start({"--silent"});
        ASSERT_TRUE(gone);
        port = gone->port();
    }
    std::this_thread::sleep_for(200ms); // the listener is gone: dials are refused
    Logs logs;
    ClientOptions options = quickOptions();
    options.backoff.base = 100ms;
    options.backoff.min = 100ms;
    auto client = NewClient("ws://127.0.0.1:" + std::to_string(port) + "/agent/ws", "t", nullptr, options);
    Running running(*client);
    ASSERT_TRUE(logs.waitFor("ws: connecting to", 5));
    client->Stop();
    const auto dials = logs.containing("ws: connecting to");
    const auto failures = logs.containing("ws: connect error: ");
    ASSERT_GE(failures.size(), 4u);
    // The wait runs from a failed dial to the next one; how long a refused
    // dial takes is the platform's business (seconds under Wine).
    const std::vector<std::pair<int, int>> ranges{{100, 120}, {160, 240}, {320, 480}, {640, 960}};
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const auto gap = std::chrono::duration_cast<Ms>(dials[i + 1].at - failures[i].at).count();
        EXPECT_GE(gap, ranges[i].first) << i;
        EXPECT_LT(gap, ranges[i].second + 150) << i;
    }
    EXPECT_THAT(logs.containing("ws: connect error: dial: ").size(), ::testing::Ge(4u));
}
} // namespace
} // namespace kestrune::session
