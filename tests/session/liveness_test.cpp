// A session that knows whether its backend is alive: a dead link, a frozen
// backend and one that stops reading are noticed within their bounds and
// said in the log, with what the connection may have swallowed.

#include "session/liveness.h"

#include <atomic>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "protocol/codec.h"
#include "session/client.h"
#include "session_harness.h"

namespace kestrune::session {
namespace {

using namespace harness;
using ::testing::HasSubstr;
using testing::WsBackend;

// Every bound short, each test lifting the one it does not look at.
ClientOptions watchfulOptions() {
    ClientOptions options = quickRedialOptions();
    options.timings.heartbeatInterval = 100ms;
    options.timings.unacknowledgedTimeout = 1000ms;
    options.timings.silenceTimeout = 600ms;
    return options;
}

TEST(ConnectionLiveness, CountsTheResultsWrittenSinceTheLastSignOfLife) {
    ConnectionLiveness liveness;
    EXPECT_FALSE(liveness.heard());
    liveness.writing(3);
    liveness.written();
    liveness.writing(2);
    EXPECT_EQ(liveness.unconfirmed(), 5u) << "a write under way is in doubt already";
    liveness.alive();
    EXPECT_EQ(liveness.unconfirmed(), 2u) << "a sign of life during a write does not cover it";
    liveness.written();
    EXPECT_EQ(liveness.unconfirmed(), 2u);
    liveness.writing(3);
    liveness.written();
    EXPECT_THAT(liveness.lossLine(), HasSubstr(": 5 results written since the backend last showed it was alive"));
    liveness.alive();
    EXPECT_TRUE(liveness.heard());
    EXPECT_EQ(liveness.unconfirmed(), 0u);
    liveness.writing(1);
    liveness.written();
    EXPECT_THAT(liveness.lossLine(), HasSubstr(": 1 result written"));

    EXPECT_TRUE(ConnectionLiveness::isResults(*protocol::encodeMessage(result(1))));
    EXPECT_FALSE(ConnectionLiveness::isResults(*protocol::encodeMessage(protocol::HeartbeatMessage("t"))));

    struct Case {
        const char* error;
        bool closeFrame;
    };
    for (const Case c : {Case{"websocket: close 1000 (normal)", true}, Case{"websocket: close 1005 (no status)", true},
                         Case{"websocket: close 1006 (abnormal closure): unexpected EOF", false},
                         Case{"connection lost: no frame from the backend for 75 s", false},
                         Case{"write: i/o timeout after 30 s", false}}) {
        EXPECT_EQ(endedByCloseFrame(c.error), c.closeFrame) << c.error;
    }
}

// Stopping the session sends close 1001 and ends the read as planned: no
// error, nothing said lost.
TEST(SessionLiveness, AnOrderlyStopLogsNoError) {
    auto backend = WsBackend::start();
    ASSERT_TRUE(backend);
    Logs logs;
    auto client = NewClient(backend->url(), "t", nullptr, watchfulOptions());
    {
        Running running(*client);
        ASSERT_TRUE(backend->waitForCount("message", 1));
        client->Send(result(1));
        ASSERT_TRUE(backend->waitForCount("message", 2));
    }
    ASSERT_TRUE(backend->waitForCount("closed", 1));
    EXPECT_EQ(backend->events("closed").front().value("code", 0), 1001);
    EXPECT_TRUE(logs.containing("ws: read error").empty());
    EXPECT_TRUE(logs.containing("ws: connection ended without a close frame").empty());
}

} // namespace
} // namespace kestrune::session
