// The WinHTTP WebSocket connection against the test backend on loopback:
// what only the Windows transport does, under Wine as on Windows.

#include "web/websocket.h"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/trusted_ca.h"
#include "testing/websocket_test_peer.h"
#include "testing/wine.h"

namespace kestrune::web {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::TrustedTestCA;
using testing::WsBackend;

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
// test takes about 33 s: writes go back to back all the while, every one
// arrives, the backend sees no close, and its next message is read.
TEST(WebSocketWinHttp, AConnectionSilentPastTheReceiveTimeOutCarriesOnWhileWriting) {
    auto backend = WsBackend::start();
    ASSERT_TRUE(backend);
    WebSocketDialOptions options;
    options.handshakeTimeout = 5s;
    Conn conn = mustDial(backend->url(), options);
    ASSERT_TRUE(conn);
    auto read = std::async(std::launch::async, [&] { return conn->read(); });

    constexpr auto kPastWinesReceiveTimeOut = 33s;
    std::vector<std::string> sent;
    const auto until = std::chrono::steady_clock::now() + kPastWinesReceiveTimeOut;
    while (std::chrono::steady_clock::now() < until) {
        sent.push_back("beat " + std::to_string(sent.size()));
        ASSERT_TRUE(conn->writeText(sent.back(), 5s).ok()) << "write " << sent.size();
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(backend->waitForCount("message", sent.size(), 15s));
    EXPECT_EQ(backend->messages(), sent);
    EXPECT_TRUE(backend->events("closed").empty());

    backend->command({{"send", "after the silence"}});
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
    auto message = read.get();
    ASSERT_TRUE(message) << message.error();
    EXPECT_EQ(*message, "after the silence");
    EXPECT_EQ(backend->events("connect").size(), 1u);
}

// Each message shows the backend alive to the owner, on the connection's
// task, until the owner lets the connection go.
TEST(WebSocketWinHttp, EachMessageShowsTheBackendAlive) {
    auto backend = WsBackend::start();
    ASSERT_TRUE(backend);
    std::atomic<int> frames{0};
    WebSocketDialOptions options;
    options.onFrame = [&] { ++frames; };
    Conn conn = mustDial(backend->url(), options);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(backend->waitForCount("connect", 1));
    backend->command({{"send", "one"}, {"times", 3}});
    for (int i = 0; i < 3; ++i) {
        auto read = conn->read();
        ASSERT_TRUE(read) << read.error();
    }
    EXPECT_EQ(frames.load(), 3);
    conn.reset();
    EXPECT_EQ(frames.load(), 3);
}

// A refused certificate names its reason where WinHTTP gives one (its
// secure-failure notice, on Windows). Wine sends no notice and fails every
// refused certificate as a secure-channel error: the words say that much.
TEST(WebSocketWinHttp, ARefusedCertificateSaysWhy) {
    const struct {
        std::vector<std::string> args;
        bool trusted;
        const char* reason;
    } cases[] = {
        {{"--tls"}, false, "tls: certificate signed by unknown authority"},
        {{"--tls", "--names", "other.example.test"}, true, "tls: certificate is not valid for the host name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        auto backend = WsBackend::start(c.args);
        ASSERT_TRUE(backend);
        std::optional<TrustedTestCA> ca;
        if (c.trusted) {
            ca.emplace(backend->caFile());
        }
        auto dialed = dialWebSocket(backend->wssURL(), {});
        ASSERT_FALSE(dialed);
        if (testing::underWine()) {
            EXPECT_EQ(dialed.error(), "tls: handshake failed (secure channel error)");
        } else {
            EXPECT_EQ(dialed.error(), c.reason);
        }
    }
}

// A peer that stops reading fills the socket: the write ends at its
// deadline, saying so, and the read pending meanwhile (whose receive no
// answer will ever wake under Wine) fails at once with the same words.
TEST(WebSocketWinHttp, AWriteDeadlineEndsAPendingReadWithTheSameWords) {
    auto stall = WsBackend::start({"--stall"});
    ASSERT_TRUE(stall);
    Conn conn = mustDial(stall->url());
    ASSERT_TRUE(conn);
    auto read = std::async(std::launch::async, [&] { return conn->read(); });
    const auto written = conn->writeText(std::string(64 << 20, 'x'), 500ms);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "write: i/o timeout after 0.5 s");
    ASSERT_EQ(read.wait_for(30s), std::future_status::ready) << "the read must end with the connection";
    auto got = read.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), written.error());
    EXPECT_FALSE(conn->writeText("after", 1s).ok());
    EXPECT_FALSE(conn->read());
}

// Closing wakes a pending read whose peer never answers the close frame
// (it reads nothing), and a later read fails too.
TEST(WebSocketWinHttp, CloseEndsAPendingReadWhateverThePeerDoes) {
    auto stall = WsBackend::start({"--stall"});
    ASSERT_TRUE(stall);
    Conn conn = mustDial(stall->url());
    ASSERT_TRUE(conn);
    auto read = std::async(std::launch::async, [&] { return conn->read(); });
    conn->close();
    ASSERT_EQ(read.wait_for(30s), std::future_status::ready) << "the read must end with the connection";
    EXPECT_FALSE(read.get());
    EXPECT_FALSE(conn->read());
    conn.reset(); // the owner's end returns though the receive below may wait on
}

} // namespace
} // namespace kestrune::web
