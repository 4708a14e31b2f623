// The WinHTTP WebSocket connection against the test backend on loopback:
// what only the Windows transport does, under Wine as on Windows. The
// connection runs on an executor of the test's own (testing/websocket_driver.h).

#include "web/websocket.h"

#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/eventually.h"
#include "testing/trusted_ca.h"
#include "testing/websocket_driver.h"
#include "testing/websocket_test_peer.h"
#include "testing/wine.h"

namespace kestrune::web {
namespace {

using namespace std::chrono_literals;
using testing::DrivenConnection;
using ::testing::HasSubstr;
using testing::TrustedTestCA;
using testing::WsBackend;

using Conn = std::unique_ptr<DrivenConnection>;

Conn mustDial(const std::string& url, WebSocketDialOptions options = {}, bool start = true) {
    auto dialed = DrivenConnection::dial(url, options, start);
    if (!dialed) {
        ADD_FAILURE() << "dial " << url << ": " << dialed.error();
        return nullptr;
    }
    return std::move(dialed).value();
}

// The threads of this process, as the system lists them.
int threadCount() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return -1;
    }
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    int count = 0;
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        count += entry.th32OwnerProcessID == self ? 1 : 0;
    }
    CloseHandle(snapshot);
    return count;
}

// What a connection started with counting handlers has handed them.
struct Handed {
    std::mutex mu;
    std::vector<std::string> messages;
    std::vector<std::string> ends;
    bool endAfterMessage = false; // a message came after the end

    void start(DrivenConnection& driven) {
        driven.onConnection([this](WebSocketConnection& conn) {
            conn.start(
                [this](std::string message) {
                    std::lock_guard lock(mu);
                    endAfterMessage = endAfterMessage || !ends.empty();
                    messages.push_back(std::move(message));
                },
                [this](base::Error why) {
                    std::lock_guard lock(mu);
                    ends.push_back(why.message);
                });
        });
    }
    std::size_t endCount() {
        std::lock_guard lock(mu);
        return ends.size();
    }
};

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
    auto message = conn->read(10s);
    ASSERT_TRUE(message) << message.error();
    EXPECT_EQ(*message, "after the silence");
    EXPECT_EQ(backend->events("connect").size(), 1u);
}

// Messages in and out: each arrives whole and in order (a long one in
// fragments both ways), a batch leaves in order, and every frame shows the
// backend alive to the owner, on the executor, until the owner lets go.
TEST(WebSocketWinHttp, CarriesMessagesAndBatchesBothWays) {
    auto backend = WsBackend::start();
    ASSERT_TRUE(backend);
    std::atomic<int> frames{0};
    WebSocketDialOptions options;
    options.onFrame = [&] { ++frames; };
    Conn conn = mustDial(backend->url(), options);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(backend->waitForCount("connect", 1));

    const std::vector<std::string> batch{"first", std::string(10000, 'b'), "", "last \xc3\xa9"};
    ASSERT_TRUE(conn->writeTexts(batch, 5s).ok());
    ASSERT_TRUE(backend->waitForCount("message", batch.size()));
    EXPECT_EQ(backend->messages(), batch);

    backend->command({{"send", "one"}, {"times", 3}});
    backend->command({{"send_big", 9000}});
    for (int i = 0; i < 3; ++i) {
        auto read = conn->read();
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, "one");
    }
    auto big = conn->read();
    ASSERT_TRUE(big) << big.error();
    EXPECT_EQ(big->size(), 9000u);
    EXPECT_TRUE(testing::eventually([&] { return frames.load() >= 4; }));
    const int seen = frames.load();
    conn.reset();
    EXPECT_EQ(frames.load(), seen);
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
        auto dialed = DrivenConnection::dial(backend->wssURL(), {}, false);
        ASSERT_FALSE(dialed);
        if (testing::underWine()) {
            EXPECT_EQ(dialed.error(), "tls: handshake failed (secure channel error)");
        } else {
            EXPECT_EQ(dialed.error(), c.reason);
        }
    }
}

// A peer that stops reading fills the socket: the write ends at its
// deadline saying so, the connection ends with the same words, once, and
// later writes fail at once.
TEST(WebSocketWinHttp, AWriteDeadlineEndsTheConnectionWithTheSameWordsOnce) {
    auto stall = WsBackend::start({"--stall"});
    ASSERT_TRUE(stall);
    Conn conn = mustDial(stall->url(), {}, false);
    ASSERT_TRUE(conn);
    Handed handed;
    handed.start(*conn);
    const auto written = conn->writeText(std::string(64 << 20, 'x'), 500ms);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "write: i/o timeout after 0.5 s");
    ASSERT_TRUE(testing::eventually([&] { return handed.endCount() > 0; }, 30s));
    EXPECT_FALSE(conn->writeText("after", 1s).ok());
    conn->close();
    std::lock_guard lock(handed.mu);
    EXPECT_EQ(handed.ends, std::vector<std::string>{written.error()});
}

// close() on a peer that never reads, with a write waiting on the full
// socket or with nothing but the pending receive (which no answer will ever
// wake under Wine): the connection ends at once and once, the write fails
// (by its own limit at the latest, the one thing that wakes a blocked send
// under Wine), and later writes fail at once.
TEST(WebSocketWinHttp, CloseEndsTheConnectionOnceWhateverIsUnderWay) {
    for (const bool writing : {true, false}) {
        SCOPED_TRACE(writing ? "a write under way" : "only the receive pending");
        auto stall = WsBackend::start({"--stall"});
        ASSERT_TRUE(stall);
        Conn conn = mustDial(stall->url(), {}, false);
        ASSERT_TRUE(conn);
        Handed handed;
        handed.start(*conn);
        auto written = std::make_shared<std::promise<base::Status>>();
        auto outcome = written->get_future();
        if (writing) {
            conn->onConnection([written](WebSocketConnection& c) {
                c.write({std::string(64 << 20, 'x')}, 1s,
                        [written](base::Status status) { written->set_value(status); });
            });
        }
        conn->close(); // comes after the write on the executor, wherever the write has got to

        ASSERT_TRUE(testing::eventually([&] { return handed.endCount() > 0; }, 30s));
        if (writing) {
            const base::Status status = outcome.get();
            ASSERT_FALSE(status.ok());
            EXPECT_EQ(status.error(), "use of closed network connection");
        }
        EXPECT_FALSE(conn->writeText("after", 1s).ok());
        conn->close();
        std::lock_guard lock(handed.mu);
        EXPECT_EQ(handed.ends, std::vector<std::string>{"use of closed network connection"});
    }
}

// An orderly close: the backend that answers sees the status and the
// connection ends at its answer; one that never reads cannot hold it past
// the deadline. Either way the end handler hears of it once, and nothing
// is handed after it.
TEST(WebSocketWinHttp, AnOrderlyCloseEndsAnsweredOrNot) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool answered;
    } cases[] = {
        {"answered", {}, true},
        {"a peer that never reads", {"--stall"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = WsBackend::start(c.args);
        ASSERT_TRUE(backend);
        Conn conn = mustDial(backend->url(), {}, false);
        ASSERT_TRUE(conn);
        Handed handed;
        handed.start(*conn);
        ASSERT_TRUE(conn->writeText("before", 5s).ok());
        if (!c.answered) {
            // Fill the socket, so that the close frame cannot leave either.
            conn->onConnection(
                [](WebSocketConnection& cn) { cn.write({std::string(64 << 20, 'x')}, 30s, [](base::Status) {}); });
        }
        conn->closeGracefully(1001, c.answered ? 30s : 1s);
        ASSERT_TRUE(testing::eventually([&] { return handed.endCount() > 0; }, 30s));
        if (c.answered) {
            ASSERT_TRUE(backend->waitForCount("closed", 1));
            EXPECT_EQ(backend->events("closed").front().value("code", 0), 1001);
            EXPECT_EQ(backend->messages(), std::vector<std::string>{"before"});
        }
        EXPECT_FALSE(conn->writeText("after", 1s).ok());
        conn->close();
        std::lock_guard lock(handed.mu);
        EXPECT_EQ(handed.ends.size(), 1u);
        EXPECT_FALSE(handed.endAfterMessage);
    }
}

// Each connection's tasks end with it: over several connections, each
// carrying a message each way and then closed (one way or the other), the
// process's threads come back to where they were. Counted, with room for
// Wine's own pool, never timed.
TEST(WebSocketWinHttp, ThreadsStayFlatOverManyConnections) {
    auto backend = WsBackend::start();
    ASSERT_TRUE(backend);
    auto once = [&](int i) {
        Conn conn = mustDial(backend->url());
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->writeText("hello " + std::to_string(i), 5s).ok());
        backend->command({{"send", "welcome"}});
        auto read = conn->read();
        ASSERT_TRUE(read) << read.error();
        if (i % 2 == 0) {
            conn->closeGracefully(1001, 5s);
            ASSERT_TRUE(conn->endWithin(30s));
        }
    };
    once(0);
    once(1);
    const int before = threadCount();
    ASSERT_GT(before, 0);
    constexpr int kConnections = 10;
    for (int i = 0; i < kConnections; ++i) {
        once(i);
    }
    EXPECT_TRUE(testing::eventually([&] { return threadCount() <= before + 2; }, 30s))
        << "threads before " << before << ", after " << threadCount();
}

} // namespace
} // namespace kestrune::web
