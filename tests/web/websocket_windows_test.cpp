// The WinHTTP WebSocket connection against the test backend on loopback:
// what only the Windows transport does, under Wine as on Windows.

#include "web/websocket.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/websocket_test_peer.h"

namespace kestrune::web {
namespace {

using namespace std::chrono_literals;
using testing::WsBackend;
using ::testing::HasSubstr;

using Conn = std::unique_ptr<WebSocketConnection>;

Conn mustDial(const std::string& url, WebSocketDialOptions options = {}) {
    auto dialed = dialWebSocket(url, options);
    if (!dialed) {
        ADD_FAILURE() << "dial " << url << ": " << dialed.error();
        return nullptr;
    }
    return std::move(dialed).value();
}

// A connection lives on without the handshake's time limits. Under Wine the
// socket kept a receive time-out of 30 s whatever the connection asked for;
// the receive that timed out sent a pong of its own from the reading
// thread, and a write under way on another thread then spun with it until
// its deadline. The silence here must pass that fixed 30 s, so this one
// test takes about 35 s: writes go back to back all the while, every one
// arrives, the backend sees no close, and its next message is read.
TEST(WebSocketWinHttp, AConnectionSilentPastTheReceiveTimeOutCarriesOnWhileWriting) {
    auto backend = WsBackend::start();
    ASSERT_TRUE(backend);
    WebSocketDialOptions options;
    options.handshakeTimeout = 5s;
    Conn conn = mustDial(backend->url(), options);
    ASSERT_TRUE(conn);
    auto read = std::async(std::launch::async, [&] { return conn->read(); });

    constexpr auto kPastWinesReceiveTimeOut = 35s;
    std::vector<std::string> sent;
    const auto until = std::chrono::steady_clock::now() + kPastWinesReceiveTimeOut;
    while (std::chrono::steady_clock::now() < until) {
        sent.push_back("beat " + std::to_string(sent.size()));
        ASSERT_TRUE(conn->writeText(sent.back(), 5s).ok()) << "write " << sent.size();
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(backend->waitForCount("message", sent.size()));
    EXPECT_EQ(backend->messages(), sent);
    EXPECT_TRUE(backend->events("closed").empty());

    backend->command({{"send", "after the silence"}});
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
    auto message = read.get();
    ASSERT_TRUE(message) << message.error();
    EXPECT_EQ(*message, "after the silence");
    EXPECT_EQ(backend->events("connect").size(), 1u);
}

} // namespace
} // namespace kestrune::web
