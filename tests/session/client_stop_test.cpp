// The client as a stop meets it: goodbye frames, stops during a dial, a hello or a stalled write.

#include "session/client.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session_harness.h"

namespace kestrune::session {
namespace {

using namespace harness;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::WsBackend;

TEST(ClientStop, StopTwiceAndStopBeforeRunReturnAtOnce) {
    auto client = NewClient("ws://127.0.0.1:1/agent/ws", "t", nullptr, quickOptions());
    client->Stop();
    client->Stop();
    Running running(*client);
    EXPECT_TRUE(running.returnsWithin(1s));

    auto cancelled = NewClient("ws://127.0.0.1:1/agent/ws", "t", nullptr, quickOptions());
    base::Scope ctx;
    ctx.cancel();
    Running second(*cancelled, ctx);
    EXPECT_TRUE(second.returnsWithin(1s));
}

// An orderly stop says goodbye: the backend gets a close frame with 1001
// (going away), whether the stop comes through Stop or the scope, while
// serving or while the hello is still being gathered.
TEST(ClientStop, AStopSendsTheBackendACloseFrameGoingAway) {
    struct Case {
        std::string name;
        bool byScope;
        bool duringHello;
    };
    for (const auto& c : {Case{"Stop while serving", false, false}, Case{"scope while serving", true, false},
                          Case{"Stop during the hello", false, true}}) {
        SCOPED_TRACE(c.name);
        auto backend = WsBackend::start();
        ASSERT_TRUE(backend);
        auto release = std::make_shared<std::promise<void>>();
        auto released = release->get_future().share();
        // The backend sees the connection before the client has read the
        // handshake's answer; only the hello itself says the session is up.
        auto enter = std::make_shared<std::promise<void>>();
        auto entered = enter->get_future();
        ClientOptions options = quickOptions();
        if (c.duringHello) {
            options.seams.buildHello = [released, enter] {
                try {
                    enter->set_value();
                } catch (const std::future_error&) {
                    // a later hello of a redial
                }
                released.wait_for(30s);
                return protocol::HelloMessage(protocol::kProtocolVersion, "slow", "", std::nullopt, std::nullopt);
            };
        }
        auto client = NewClient(backend->url(), "t", nullptr, options);
        base::Scope ctx;
        Running running(*client, ctx);
        if (c.duringHello) {
            ASSERT_EQ(entered.wait_for(30s), std::future_status::ready);
        } else {
            ASSERT_TRUE(backend->waitForCount("message", 1));
        }
        if (c.byScope) {
            ctx.cancel();
        } else {
            client->Stop();
        }
        EXPECT_TRUE(running.returnsWithin(5s));
        ASSERT_TRUE(backend->waitForCount("closed", 1));
        EXPECT_EQ(backend->events("closed").front().value("code", 0), 1001);
        release->set_value();
    }
}

TEST(ClientStop, StopDuringADialThatHangs) {
    auto silent = WsBackend::start({"--silent"});
    ASSERT_TRUE(silent);
    Logs logs;
    auto client = NewClient(silent->url(), "t", nullptr, quickOptions());
    Running running(*client);
    ASSERT_TRUE(logs.waitFor("ws: connecting to", 1));
    std::this_thread::sleep_for(300ms);
    client->Stop();
    EXPECT_TRUE(running.returnsWithin(1s));
}

TEST(ClientStop, CancellingTheScopeDuringADialThatHangs) {
    auto silent = WsBackend::start({"--silent"});
    ASSERT_TRUE(silent);
    Logs logs;
    auto client = NewClient(silent->url(), "t", nullptr, quickOptions());
    base::Scope ctx;
    Running running(*client, ctx);
    ASSERT_TRUE(logs.waitFor("ws: connecting to", 1));
    std::this_thread::sleep_for(300ms);
    ctx.cancel();
    EXPECT_TRUE(running.returnsWithin(1s));
}

TEST(ClientStop, StopDuringTheHello) {
    auto backend = WsBackend::start();
    ASSERT_TRUE(backend);
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    ClientOptions options;
    options.seams.buildHello = [released] {
        released.wait_for(30s); // an inventory that takes its time
        return protocol::HelloMessage(protocol::kProtocolVersion, "slow", "", std::nullopt, std::nullopt);
    };
    auto client = NewClient(backend->url(), "t", nullptr, options);
    Running running(*client);
    ASSERT_TRUE(backend->waitForCount("connect", 1));
    std::this_thread::sleep_for(200ms);
    client->Stop();
    EXPECT_TRUE(running.returnsWithin(1s));
    release->set_value();
    EXPECT_TRUE(backend->messages().empty());
}

// A stop meets the connection in the middle of whatever it is doing: a
// write of a stream of results, a heartbeat and its ping (every
// millisecond), or the backend ending the connection at the same moment.
// Whichever comes first, Run returns and nothing is touched after it has
// gone (the thread sanitizer's build says so).
TEST(ClientStop, AStopRacingAWriteAHeartbeatOrTheEndOfTheConnection) {
    enum class Racing { write, heartbeat, end };
    struct Case {
        const char* name;
        Racing racing;
    };
    for (const auto& c : {Case{"a write", Racing::write}, Case{"a heartbeat", Racing::heartbeat},
                          Case{"the end of the connection", Racing::end}}) {
        SCOPED_TRACE(c.name);
        auto backend = WsBackend::start();
        ASSERT_TRUE(backend);
        for (int round = 0; round < 4; ++round) {
            ClientOptions options = quickRedialOptions();
            options.timings.writeGather = 0ms;
            if (c.racing == Racing::heartbeat) {
                options.timings.heartbeatInterval = 1ms;
            }
            auto client = NewClient(backend->url(), "t", nullptr, options);
            // A few thousand results, enough for writes to be under way
            // when the stop comes, few enough for the backend to keep up.
            std::atomic<bool> sending{c.racing == Racing::write};
            std::thread sender([&] {
                for (int i = 0; sending && i < 3000; ++i) {
                    client->Send(result(i));
                    std::this_thread::yield();
                }
            });
            {
                Running running(*client);
                ASSERT_TRUE(backend->waitForCount("connect", static_cast<std::size_t>(round + 1), 30s));
                ASSERT_TRUE(backend->waitFor("message", [&](const auto& list) {
                    return std::any_of(list.rbegin(), list.rend(),
                                       [&](const auto& event) { return event.value("n", 0) == round + 1; });
                }));
                if (c.racing == Racing::end) {
                    backend->command({{"drop", true}});
                }
                client->Stop();
                EXPECT_TRUE(running.returnsWithin(10s));
            }
            sending = false;
            sender.join();
        }
    }
}

#ifndef _WIN32
// Under Wine a WinHttpWebSocketSend blocked on a full socket cannot be woken
// (see tests/web/websocket_test.cpp); these two run on Linux only.
TEST(ClientStop, StopWhileAWriteIsBlocked) {
    auto stall = WsBackend::start({"--stall"});
    ASSERT_TRUE(stall);
    auto client = NewClient(stall->url(), "t", nullptr, quickOptions());
    // Many middling messages: the writer is soon stuck on a full socket,
    // never long inside the encoder.
    for (int i = 0; i < 64; ++i) {
        client->Send(result(i, std::string(64 << 10, 'x')));
    }
    Running running(*client);
    ASSERT_TRUE(stall->waitForCount("connect", 1));
    std::this_thread::sleep_for(2s);
    client->Stop();
    EXPECT_TRUE(running.returnsWithin(1s));
}

TEST(ClientSession, AWriteThatStallsPastItsDeadlineEndsTheConnection) {
    auto stall = WsBackend::start({"--stall"});
    ASSERT_TRUE(stall);
    Logs logs;
    ClientOptions options = quickOptions();
    options.timings.writeDeadline = 400ms;
    auto client = NewClient(stall->url(), "t", nullptr, options);
    for (int i = 0; i < 64; ++i) {
        client->Send(result(i, std::string(64 << 10, 'x')));
    }
    Running running(*client);
    ASSERT_TRUE(stall->waitForCount("connect", 2, 15s));
    EXPECT_EQ(logs.containing("ws: read error: ").size(), 1u);
}
#endif
} // namespace
} // namespace kestrune::session
