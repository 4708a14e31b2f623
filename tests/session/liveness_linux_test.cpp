// A session that knows whether its backend is alive: a dead link, a frozen
// backend and one that stops reading are noticed within their bounds and
// said in the log, with what the connection may have swallowed.

#include "session/client.h"

#include <atomic>
#include <csignal>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "protocol/codec.h"
#include "session_harness.h"

namespace kestrune::session {
namespace {

using namespace harness;
using ::testing::HasSubstr;
using testing::WsBackend;

// Resumes a stopped backend whatever way the test ends.
struct Frozen {
    explicit Frozen(int process) : pid(process) { ::kill(pid, SIGSTOP); }
    ~Frozen() { ::kill(pid, SIGCONT); }
    Frozen(const Frozen&) = delete;
    Frozen& operator=(const Frozen&) = delete;
    int pid;
};

// Every bound short, each test lifting the one it does not look at.
ClientOptions watchfulOptions() {
    ClientOptions options = quickRedialOptions();
    options.timings.heartbeatInterval = 100ms;
    options.timings.unacknowledgedTimeout = 1000ms;
    options.timings.silenceTimeout = 600ms;
    return options;
}

// Every packet dropped after the hello: the heartbeat's data goes
// unacknowledged, the bound ends the connection, the log says so and how
// many results may not have arrived; the link back, a new session.
TEST(SessionLiveness, ADeadLinkIsNoticedWithinTheBoundAndWhatItSwallowedIsSaid) {
    auto backend = WsBackend::start({"--netns"});
    ASSERT_TRUE(backend);
    Logs logs;
    auto options = watchfulOptions();
    options.timings.silenceTimeout = 0ms; // the acknowledgements alone must tell
    auto client = NewClient(backend->url(), "t", nullptr, options);
    Running running(*client);
    ASSERT_TRUE(backend->waitForCount("message", 1));
    backend->command({{"blackhole", true}});
    ASSERT_TRUE(backend->waitForCount("blackhole", 1));
    for (int i = 0; i < 5; ++i) {
        client->Send(result(i));
    }
    ASSERT_TRUE(logs.waitFor("ws: read error: connection lost: no acknowledgement from the backend for 1 s", 1, 60s));
    ASSERT_TRUE(logs.waitFor("ws: connection ended without a close frame: ", 1));
    const auto loss = logs.containing("ws: connection ended without a close frame: ").front().text;
    // No sign of life came after the five, so each is in doubt.
    const auto count = std::stoul(loss.substr(loss.find("frame: ") + 7));
    EXPECT_GE(count, 5u) << loss;
    EXPECT_TRUE(logs.containing("ws: send channel full").empty());
    backend->command({{"blackhole", false}});
    EXPECT_TRUE(backend->waitForCount("connect", 2, 30s));
}

// A backend whose process is stopped keeps its socket and its host keeps
// acknowledging; a pinged backend that sends no frame is noticed. Until it
// stops, its pongs keep a connection with nothing else on it alive, and it
// sees nothing new besides heartbeats.
TEST(SessionLiveness, AFrozenBackendIsNoticedWhileOneThatAnswersPingsStaysConnected) {
    auto backend = WsBackend::start();
    ASSERT_TRUE(backend);
    Logs logs;
    auto client = NewClient(backend->url(), "t", nullptr, watchfulOptions());
    Running running(*client);
    ASSERT_TRUE(backend->waitForCount("message", 1));
    // Five silence bounds of nothing but pongs.
    EXPECT_FALSE(logs.waitFor("ws: read error: ", 1, 3s));
    EXPECT_EQ(backend->events("connect").size(), 1u);
    for (const auto& message : backend->messages()) {
        const auto type = typeOf(message);
        EXPECT_TRUE(type == "hello" || type == "heartbeat") << message;
    }

    {
        const Frozen frozen(backend->pid());
        ASSERT_TRUE(logs.waitFor("ws: read error: connection lost: no frame from the backend for 0.6 s", 1, 30s));
        ASSERT_TRUE(logs.waitFor("ws: connection ended without a close frame: ", 1));
    }
    // Thawed, it takes the next connection.
    EXPECT_TRUE(backend->waitForCount("connect", 2, 30s));
}

// A backend that stops reading under a burst: the write deadline ends the
// connection and the log names it; the drops that follow are summed up,
// not told one by one.
TEST(SessionLiveness, ABackendThatStopsReadingHitsTheWriteDeadlineAndTheDropsAreCoalesced) {
    auto stall = WsBackend::start({"--stall"});
    ASSERT_TRUE(stall);
    Logs logs;
    auto options = watchfulOptions();
    options.timings.writeDeadline = 300ms;
    options.timings.silenceTimeout = 0ms; // this backend answers no ping
    options.timings.unacknowledgedTimeout = 0ms;
    options.outboxLimits.drainingBytes = 4 << 20;
    auto client = NewClient(stall->url(), "t", nullptr, options);
    Running running(*client);
    ASSERT_TRUE(stall->waitForCount("connect", 1));
    const std::string detail(16 << 10, 'd');
    for (int i = 0; i < 2000; ++i) {
        client->Send(result(i, detail));
    }
    ASSERT_TRUE(logs.waitFor("ws: read error: write: i/o timeout after 0.3 s", 1, 30s));
    EXPECT_EQ(logs.containing("ws: send channel full, dropping message").size(), 1u);
    EXPECT_TRUE(logs.containing("use of closed network connection").empty());
}

} // namespace
} // namespace kestrune::session
