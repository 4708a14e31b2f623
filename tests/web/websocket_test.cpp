// The WebSocket facility against real servers on loopback (tests/peers/),
// driven through its asynchronous interface (testing/websocket_driver.h).

#include "web/websocket.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <winhttp.h>
#else
#include <csignal>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/utf.h"
#include "testing/scoped_proxy.h"
#include "testing/websocket_driver.h"
#include "testing/websocket_test_peer.h"
#include "testing/paths.h"
#include "testing/wine.h"

namespace kestrune::web {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::ScopedProxyVariables;
using testing::TrustedTestCA;
using testing::WsBackend;

using Conn = std::unique_ptr<testing::DrivenConnection>;

Conn mustDial(const std::string& url, WebSocketDialOptions options = {}, bool start = true) {
    auto dialed = testing::DrivenConnection::dial(url, options, start);
    if (!dialed) {
        ADD_FAILURE() << "dial " << url << ": " << dialed.error();
        return nullptr;
    }
    return std::move(dialed).value();
}

// A dial whose connection, should it stand, is of no interest.
base::Result<std::unique_ptr<testing::DrivenConnection>> dialWebSocket(const std::string& url,
                                                                       const WebSocketDialOptions& options) {
    return testing::DrivenConnection::dial(url, options, false);
}

template <class F>
std::chrono::milliseconds timed(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(WebSocketDial, RefusesWhatIsNotAPlainWsOrWssURL) {
    for (const char* url : {"http://127.0.0.1:1/", "ws://user:secret@127.0.0.1:1/agent/ws", "wss://user@localhost/",
                            "127.0.0.1:8080/agent/ws", "ws:///agent/ws", "ws://127.0.0.1:port/", "ws://a b/"}) {
        auto dialed = dialWebSocket(url, {});
        ASSERT_FALSE(dialed) << url;
        EXPECT_EQ(dialed.error(), "malformed ws or wss URL") << url;
    }
}

// The refusal names the status, so that a wrong token reads differently from
// a wrong path or a backend that is down.
TEST(WebSocketDial, AnAnswerThatIsNoUpgradeIsABadHandshakeNamingTheStatus) {
    struct Case {
        const char* status;
        const char* error;
    } cases[] = {
        {"401", "websocket: bad handshake (401 Unauthorized)"},
        {"403", "websocket: bad handshake (403 Forbidden)"},
        {"404", "websocket: bad handshake (404 Not Found)"},
    };
    for (const auto& c : cases) {
        auto backend = WsBackend::start({"--reject", c.status});
        ASSERT_TRUE(backend);
        auto dialed = dialWebSocket(backend->url(), {});
        ASSERT_FALSE(dialed) << c.status;
        EXPECT_EQ(dialed.error(), c.error);
    }
}

TEST(WebSocketConnection, ExchangesTextAndBinaryMessagesAndSendsTheHeader) {
    auto backend = WsBackend::start();
    ASSERT_TRUE(backend);
    WebSocketDialOptions options;
    options.headers = {{"X-Agent-Token", "s3cret"}};
    Conn conn = mustDial(backend->url("127.0.0.1", "/agent/ws?a=1"), options);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(backend->waitForCount("connect", 1));
    const auto connect = backend->events("connect").front();
    EXPECT_EQ(connect.value("path", ""), "/agent/ws?a=1");
    EXPECT_EQ(connect.value("header_token", ""), "s3cret");

    const std::string big(10000, 'x'); // leaves as several 4096-byte fragments
    ASSERT_TRUE(conn->writeText("hello", 5s).ok());
    ASSERT_TRUE(conn->writeText(big, 5s).ok());
    ASSERT_TRUE(backend->waitForCount("message", 2));
    EXPECT_THAT(backend->messages(), ::testing::ElementsAre("hello", big));

    backend->command({{"send", "from the backend"}});
    backend->command({{"send_binary", "{\"type\":\"ack\"}"}});
    auto first = conn->read();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, "from the backend");
    auto second = conn->read();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, "{\"type\":\"ack\"}");
}

// A batch may leave in one write; its messages still arrive one by one, whole
// and in order, the large ones in fragments, and a later write follows them.
TEST(WebSocketConnection, ABatchArrivesWholeAndInOrderOverWsAndWss) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        auto backend = tls ? WsBackend::start({"--tls"}) : WsBackend::start();
        ASSERT_TRUE(backend);
        std::optional<TrustedTestCA> ca;
        WebSocketDialOptions options;
        if (tls) {
            ca.emplace(backend->caFile());
            options.extraRootCAFile = ca->extraRootCA();
        }
        Conn conn = mustDial(tls ? backend->wssURL() : backend->url(), options);
        ASSERT_TRUE(conn);
        std::vector<std::string> batch;
        for (int i = 0; i < 40; ++i) {
            batch.push_back(i % 10 == 9 ? std::string(10000 + i, static_cast<char>('a' + i / 10))
                                        : "message " + std::to_string(i));
        }
        // Each form of a frame's length, on either side of its limits and of
        // the size at which messages are cut into fragments.
        for (const std::size_t size : {1, 125, 126, 127, 4095, 4096, 4097, 65535, 65536, 70000}) {
            batch.push_back(std::string(size, 'x'));
        }
        ASSERT_TRUE(conn->writeTexts(batch, 5s).ok());
        ASSERT_TRUE(conn->writeText("after", 5s).ok());
        batch.push_back("after");
        ASSERT_TRUE(backend->waitForCount("message", batch.size()));
        EXPECT_EQ(backend->messages(), batch);
    }
}

#ifndef _WIN32
// Wine answers a ping that carries a payload with an empty pong; real
// Windows and Linux echo it.
TEST(WebSocketConnection, AnswersAPingWithTheSamePayloadWhileReading) {
    auto backend = WsBackend::start();
    ASSERT_TRUE(backend);
    Conn conn = mustDial(backend->url());
    ASSERT_TRUE(conn);
    backend->command({{"ping", "payload-1234"}});
    EXPECT_TRUE(backend->waitForCount("pong", 1));
    EXPECT_EQ(backend->events("pong").front().value("data", ""), "payload-1234");
    conn->close();
    EXPECT_TRUE(conn->endWithin(30s));
}
#endif

TEST(WebSocketConnection, EchoesABackendCloseFrameAndTheReadFails) {
#ifdef _WIN32
    if (testing::underWine()) {
        GTEST_SKIP() << "Wine's WinHTTP answers a close with an empty close frame (no status) that the backend "
                        "never completes on; real Windows answers with the status";
    }
#endif
    auto backend = WsBackend::start();
    ASSERT_TRUE(backend);
    Conn conn = mustDial(backend->url());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(backend->waitForCount("connect", 1));
    backend->command({{"close", 1000}});
    auto read = conn->read();
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error(), HasSubstr("1000"));
    ASSERT_TRUE(backend->waitForCount("closed", 1));
    EXPECT_EQ(backend->events("closed").front().value("code", 0), 1000);
    EXPECT_FALSE(conn->writeText("too late", 1s).ok());
}

// RFC 6455 5.5.1: a close frame is answered with one; a frame without a
// status is answered by one without a status (1005 never goes on the wire).
TEST(WebSocketConnection, AnswersACloseFrameWithoutAStatusWithAnEmptyCloseFrame) {
#ifdef _WIN32
    if (testing::underWine()) {
        GTEST_SKIP() << "Wine's WinHTTP accepts the answer with the empty status (1005) but sends no close frame "
                        "the backend receives; real Windows sends an empty close frame for that status";
    }
#endif
    auto backend = WsBackend::start();
    ASSERT_TRUE(backend);
    Conn conn = mustDial(backend->url());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(backend->waitForCount("connect", 1));
    backend->command({{"close_empty", true}});
    auto read = conn->read();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "websocket: close 1005 (no status)");
    ASSERT_TRUE(backend->waitForCount("closed", 1));
    // The backend reads an empty close frame as 1005, and any status as itself.
    EXPECT_EQ(backend->events("closed").front().value("code", 0), 1005);
}

// A stop's goodbye: the close frame reaches the backend, which answers it,
// and the connection then ends; a pending read fails as after close().
TEST(WebSocketConnection, AnOrderlyCloseSendsItsStatusAndEndsWhenThePeerAnswers) {
    struct Case {
        const char* name;
        bool readPending;
        std::chrono::milliseconds deadline;
    };
    // Beast reads the answer itself. WinHTTP leaves that to a pending read:
    // without one, the deadline ends the connection.
#ifdef _WIN32
    constexpr auto kUnread = 300ms;
#else
    constexpr std::chrono::milliseconds kUnread = 1h;
#endif
    for (const Case c : {Case{"with a read pending", true, 1h}, Case{"with no read pending", false, kUnread}}) {
        SCOPED_TRACE(c.name);
        auto backend = WsBackend::start();
        ASSERT_TRUE(backend);
        Conn conn = mustDial(backend->url(), {}, c.readPending);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->writeText("before", 5s).ok());
        ASSERT_TRUE(backend->waitForCount("message", 1));
        std::optional<std::future<base::Result<std::string>>> read;
        if (c.readPending) {
            read = std::async(std::launch::async, [&] { return conn->read(); });
        }
        // A deadline of an hour is never reached: the peer's answer ends it all.
        conn->closeGracefully(1001, c.deadline);
        conn->closeGracefully(1000, c.deadline); // once only
        conn->close();                           // leaves the goodbye to finish
        ASSERT_TRUE(backend->waitForCount("closed", 1));
        EXPECT_EQ(backend->events("closed").front().value("code", 0), 1001);
        if (read) {
            ASSERT_EQ(read->wait_for(30s), std::future_status::ready);
            EXPECT_FALSE(read->get());
        }
        if (c.readPending) {
            EXPECT_FALSE(conn->read());
        }
        EXPECT_FALSE(conn->writeText("after", 1s).ok());
        EXPECT_EQ(backend->messages(), std::vector<std::string>{"before"});
    }
}

// Every handler runs on the executor the connection was dialed with, and
// never inside the call that was given it, also when the outcome is known
// at once (a write on a connection that has ended), so that a caller may
// hold its own state across the call.
TEST(WebSocketConnection, HandlersRunOnItsExecutorAndNeverInsideTheCall) {
    auto backend = WsBackend::start();
    ASSERT_TRUE(backend);
    Conn conn = mustDial(backend->url());
    ASSERT_TRUE(conn);
    struct Seen {
        std::atomic<bool> insideTheCall{false};
        std::atomic<bool> offTheExecutor{false};
    };
    auto seen = std::make_shared<Seen>();
    const auto write = [&] {
        std::promise<base::Status> done;
        auto outcome = done.get_future();
        conn->onConnection([&, seen](WebSocketConnection& c) {
            auto inside = std::make_shared<bool>(true);
            c.write({"m"}, 5s, [&, seen, inside](base::Status status) {
                seen->insideTheCall = seen->insideTheCall || *inside;
                seen->offTheExecutor = seen->offTheExecutor || !conn->onExecutor();
                done.set_value(status);
            });
            *inside = false;
        });
        return outcome.get();
    };
    EXPECT_TRUE(write().ok());
    conn->close();
    ASSERT_TRUE(conn->endWithin(30s));
    EXPECT_FALSE(write().ok());
    EXPECT_FALSE(seen->insideTheCall);
    EXPECT_FALSE(seen->offTheExecutor);
}

TEST(WebSocketConnection, CloseWakesABlockedReadAndEndsTheTransportWithoutACloseFrame) {
    auto backend = WsBackend::start();
    ASSERT_TRUE(backend);
    Conn conn = mustDial(backend->url());
    ASSERT_TRUE(conn);
    base::Result<std::string> read = base::Error{"not read"};
    std::thread reader([&] { read = conn->read(); });
    std::this_thread::sleep_for(200ms);
    const auto took = timed([&] {
        conn->close();
        conn->close();
        reader.join();
    });
    EXPECT_LT(took, 1000ms);
    EXPECT_FALSE(read);
    ASSERT_TRUE(backend->waitForCount("closed", 1));
#ifdef _WIN32
    // Wine wakes a blocked receive only through WinHttpWebSocketShutdown,
    // which sends a close frame (going away).
    EXPECT_THAT(backend->events("closed").front().value("code", 0), ::testing::AnyOf(1006, 1001));
#else
    EXPECT_EQ(backend->events("closed").front().value("code", 0), 1006); // no close frame
#endif
    EXPECT_FALSE(conn->read());
}

// An exception thrown on the connection's I/O thread ends the connection
// (logged once) instead of leaving it half alive: reads and writes fail.
TEST(WebSocketConnection, AnExceptionInItsIOEndsTheConnection) {
    auto backend = WsBackend::start();
    ASSERT_TRUE(backend);
    std::vector<std::string> lines;
    std::mutex linesMu;
    base::LogCapture capture([&](std::string_view line) {
        std::lock_guard lock(linesMu);
        lines.emplace_back(line);
    });
    Conn conn = mustDial(backend->url());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(backend->waitForCount("connect", 1));
    base::Result<std::string> read = std::string("not read");
    std::thread reader([&] { read = conn->read(); });
    conn->onConnection([](WebSocketConnection& c) { failNextIoForTest(c, "boom"); });
    backend->command({{"send", "wakes a reader where the failure waits for one"}});
    reader.join();
    ASSERT_FALSE(read);
    EXPECT_FALSE(conn->read());
    EXPECT_FALSE(conn->writeText("after", 1s).ok());
    ASSERT_TRUE(backend->waitForCount("closed", 1));
    conn.reset();
#ifndef _WIN32
    std::lock_guard lock(linesMu);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines.front(), ::testing::EndsWith(" websocket: connection I/O failed: boom\n"));
#endif
}

TEST(WebSocketDial, AStopAbandonsADialThatHangs) {
    auto silent = WsBackend::start({"--silent"});
    ASSERT_TRUE(silent);
    base::StopSource stop;
    WebSocketDialOptions options;
    options.stop = stop.get_token();
    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
    });
    base::Result<Conn> dialed = base::Error{""};
    const auto took = timed([&] { dialed = dialWebSocket(silent->url(), options); });
    stopper.join();
    ASSERT_FALSE(dialed);
    EXPECT_EQ(dialed.error(), "context canceled");
    EXPECT_LT(took, 1300ms);
}

TEST(WebSocketDial, TheHandshakeTimeoutEndsADialThatHangs) {
    auto silent = WsBackend::start({"--silent"});
    ASSERT_TRUE(silent);
    WebSocketDialOptions options;
    options.handshakeTimeout = 400ms;
    base::Result<Conn> dialed = base::Error{""};
    const auto took = timed([&] { dialed = dialWebSocket(silent->url(), options); });
    ASSERT_FALSE(dialed);
    EXPECT_LT(took, 20s) << "a silent peer must not hold the dial for long";
    EXPECT_GE(took, 350ms);
}

#ifndef _WIN32
// Under Wine nothing wakes a WinHttpWebSocketSend blocked on a full socket
// (neither closing the handle nor a shutdown); on Windows closing the handle
// cancels it.
TEST(WebSocketConnection, AWriteThatStallsPastItsDeadlineFailsAndClosesTheConnection) {
    auto stall = WsBackend::start({"--stall"});
    ASSERT_TRUE(stall);
    Conn conn = mustDial(stall->url());
    ASSERT_TRUE(conn);
    const std::string huge(64 << 20, 'x');
    base::Status written;
    const auto took = timed([&] { written = conn->writeText(huge, 500ms); });
    EXPECT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "write: i/o timeout after 0.5 s");
    EXPECT_LT(took, 20s) << "a stalled write must end, not hang";
    EXPECT_FALSE(conn->writeText("after", 1s).ok());
    // The reader learns why the connection ended, not only that it did.
    auto read = conn->read();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "write: i/o timeout after 0.5 s");
}

// A peer that never reads never answers a goodbye either: its deadline
// ends the connection, and with it a write stalled behind it.
TEST(WebSocketConnection, AnOrderlyCloseToAPeerThatNeverReadsEndsAtItsDeadline) {
    auto stall = WsBackend::start({"--stall"});
    ASSERT_TRUE(stall);
    Conn conn = mustDial(stall->url());
    ASSERT_TRUE(conn);
    // Neither the write nor the read has a limit of its own.
    auto written = std::async(std::launch::async, [&] { return conn->writeText(std::string(64 << 20, 'x'), 1h); });
    auto read = std::async(std::launch::async, [&] { return conn->read(); });
    std::this_thread::sleep_for(300ms); // the write is stuck on a full socket
    conn->closeGracefully(1001, 300ms);
    ASSERT_EQ(written.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(read.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(written.get().ok());
    EXPECT_FALSE(read.get());
}

TEST(WebSocketConnection, ABatchThatStallsPastItsDeadlineFailsAndClosesTheConnection) {
    auto stall = WsBackend::start({"--stall"});
    ASSERT_TRUE(stall);
    Conn conn = mustDial(stall->url());
    ASSERT_TRUE(conn);
    std::vector<std::string> batch{"small", std::string(32 << 20, 'x'), std::string(32 << 20, 'y'), "last"};
    base::Status written;
    const auto took = timed([&] { written = conn->writeTexts(std::move(batch), 500ms); });
    EXPECT_FALSE(written.ok());
    EXPECT_LT(took, 20s) << "a stalled write must end, not hang";
    EXPECT_FALSE(conn->writeText("after", 1s).ok());
}

// Resumes a stopped process when the test ends, whatever way it ends.
struct Frozen {
    explicit Frozen(int process) : pid(process) { ::kill(pid, SIGSTOP); }
    ~Frozen() { ::kill(pid, SIGCONT); }
    Frozen(const Frozen&) = delete;
    Frozen& operator=(const Frozen&) = delete;
    int pid;
};

// A backend whose process is stopped still has its host acknowledge every
// segment: only the silence of a backend that is pinged gives it away. While
// it answers the pings, the connection lives on however long it says
// nothing else.
TEST(WebSocketConnection, AFrozenBackendIsNoticedByItsSilenceWhileAnsweredPingsKeepItUp) {
    auto backend = WsBackend::start();
    ASSERT_TRUE(backend);
    ASSERT_GT(backend->pid(), 0);
    WebSocketDialOptions options;
    options.silenceTimeout = 500ms;
    std::atomic<int> frames{0};
    options.onFrame = [&] { ++frames; };
    Conn conn = mustDial(backend->url(), options);
    ASSERT_TRUE(conn);
    auto read = std::async(std::launch::async, [&] { return conn->read(); });
    std::atomic<bool> pinging{true};
    std::thread pinger([&] {
        while (pinging) {
            conn->ping();
            std::this_thread::sleep_for(100ms);
        }
    });
    struct StopPinging {
        std::atomic<bool>& pinging;
        std::thread& pinger;
        ~StopPinging() {
            pinging = false;
            pinger.join();
        }
    } stopPinging{pinging, pinger};
    // Four bounds' worth of pongs and nothing else: still connected.
    EXPECT_EQ(read.wait_for(2s), std::future_status::timeout);
    EXPECT_GT(frames.load(), 0) << "every pong shows the backend alive";
    backend->command({{"send", "still here"}});
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
    auto message = read.get();
    ASSERT_TRUE(message) << message.error();
    EXPECT_EQ(*message, "still here");

    read = std::async(std::launch::async, [&] { return conn->read(); });
    const Frozen frozen(backend->pid());
    ASSERT_EQ(read.wait_for(30s), std::future_status::ready);
    auto lost = read.get();
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error(), "connection lost: no frame from the backend for 0.5 s");
    EXPECT_FALSE(conn->writeText("after", 1s).ok());
}

// Every packet between the agent and its backend dropped after the
// upgrade: what the agent writes is never acknowledged, and that bound ends
// the connection long before the system's own retransmission limit would.
TEST(WebSocketConnection, ALinkThatDiesIsNoticedByItsUnacknowledgedData) {
    auto backend = WsBackend::start({"--netns"});
    ASSERT_TRUE(backend);
    WebSocketDialOptions options;
    options.unacknowledgedTimeout = 1000ms;
    options.silenceTimeout = 0ms; // the acknowledgements alone must tell
    Conn conn = mustDial(backend->url(), options);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->writeText("before", 5s).ok());
    ASSERT_TRUE(backend->waitForCount("message", 1));
    backend->command({{"blackhole", true}});
    ASSERT_TRUE(backend->waitForCount("blackhole", 1));
    auto read = std::async(std::launch::async, [&] { return conn->read(); });
    EXPECT_TRUE(conn->writeText("into a dead link", 5s).ok()) << "the kernel takes it; nobody acknowledges it";
    ASSERT_EQ(read.wait_for(60s), std::future_status::ready);
    auto lost = read.get();
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error(), "connection lost: no acknowledgement from the backend for 1 s");
}
#endif

std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// Text whose bytes are not UTF-8 is handed on as it came: the decoder above
// repairs it, so the connection neither refuses the message nor closes.
TEST(WebSocketConnection, HandsOnTextWhoseBytesAreNotUtf8) {
    auto backend = WsBackend::start();
    ASSERT_TRUE(backend);
    Conn conn = mustDial(backend->url());
    ASSERT_TRUE(conn);
    const std::string bad = "\xff\xfe\xc3";
    struct Case {
        const char* name;
        std::string bytes;
        int frames;
    };
    const Case cases[] = {
        {"short", "{\"assignmentId\":\"" + bad + "\"}", 1},
        {"with a 16-bit length", std::string(300, 'a') + bad, 1},
        {"with a 64-bit length", std::string(70000, 'b') + bad, 1},
        {"across continuation frames", "ab" + bad + "cd" + bad + "ef", 3},
        {"valid text after them", "caf\xc3\xa9", 1},
    };
    for (const auto& c : cases) {
        backend->command({{"send_text_bytes", hex(c.bytes)}, {"fragments", c.frames}});
        auto read = conn->read();
        ASSERT_TRUE(read) << c.name << ": " << read.error();
        EXPECT_EQ(*read, c.bytes) << c.name;
    }
    ASSERT_TRUE(conn->writeText("still open", 5s).ok());
    EXPECT_TRUE(backend->waitForCount("message", 1));
    EXPECT_TRUE(backend->events("closed").empty());
}

TEST(WebSocketDial, WssVerifiesTheChainAndTheHostName) {
    auto backend = WsBackend::start({"--tls"});
    ASSERT_TRUE(backend);
    {
        TrustedTestCA ca(backend->caFile());
        WebSocketDialOptions options;
        options.extraRootCAFile = ca.extraRootCA();
        Conn conn = mustDial(backend->wssURL(), options);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->writeText("over tls", 5s).ok());
        ASSERT_TRUE(backend->waitForCount("message", 1));
        backend->command({{"send", "back over tls"}});
        auto read = conn->read();
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, "back over tls");
    }
#ifndef _WIN32
    // Without the test CA the same server is not trusted.
    EXPECT_FALSE(dialWebSocket(backend->wssURL(), {}));
#endif
}

TEST(WebSocketDial, WssRefusesACertificateForAnotherName) {
    auto backend = WsBackend::start({"--tls", "--names", "other.example.test"});
    ASSERT_TRUE(backend);
    TrustedTestCA ca(backend->caFile());
    WebSocketDialOptions options;
    options.extraRootCAFile = ca.extraRootCA();
    auto dialed = dialWebSocket(backend->wssURL(), options);
    ASSERT_FALSE(dialed);
    EXPECT_THAT(dialed.error(), ::testing::Not(HasSubstr("bad handshake")));
}

// The proxy resolves this name to loopback; the agent never proxies a
// request to the local host itself.
constexpr const char* kProxiedName = "kestrune-backend.test";

// Both schemes go through a CONNECT tunnel, so the proxy never sees the
// request line: the token in the URL stays out of its log.
TEST(WebSocketDial, TunnelsWsAndWssThroughAConnectProxy) {
#ifdef _WIN32
    if (testing::underWine()) {
        GTEST_SKIP() << "Wine's WinHTTP sends a plain ws request to a proxy as a forwarded GET and, inside a CONNECT "
                        "tunnel, \"GET https://...  HTTP/1.0\", which the backend refuses; Windows' WinHTTP "
                        "tunnels both and sends the origin form over HTTP/1.1";
    }
#endif
    auto proxy = testing::Peer::startPython("proxy_tinyproxy.py", {"--hosts", kProxiedName});
    ASSERT_TRUE(proxy);
    const std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy->port());
    const std::map<std::string, std::string> variables{{"HTTP_PROXY", proxyURL}, {"https_proxy", proxyURL}};
    ScopedProxyVariables proxied(variables);
    const std::string path = "/agent/ws?token=proxy-must-not-log-this";

    auto plain = WsBackend::start();
    ASSERT_TRUE(plain);
    Conn conn = mustDial(plain->url(kProxiedName, path));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->writeText("via proxy", 5s).ok());
    EXPECT_TRUE(plain->waitForCount("message", 1));
    EXPECT_EQ(plain->events("connect").front().value("path", ""), path);

    auto secure = WsBackend::start({"--tls", "--names", std::string("localhost,") + kProxiedName});
    ASSERT_TRUE(secure);
    TrustedTestCA ca(secure->caFile());
    WebSocketDialOptions options;
    options.extraRootCAFile = ca.extraRootCA();
    Conn tls = mustDial(secure->wssURL(kProxiedName, path), options);
    ASSERT_TRUE(tls);
    ASSERT_TRUE(tls->writeText("via proxy over tls", 5s).ok());
    EXPECT_TRUE(secure->waitForCount("message", 1));

    const std::string log = testing::readFile(testing::hostPath(proxy->info().value("log", "")));
    EXPECT_THAT(log, HasSubstr(std::string("CONNECT ") + kProxiedName + ":" + std::to_string(plain->port())));
    EXPECT_THAT(log, HasSubstr(std::string("CONNECT ") + kProxiedName + ":" + std::to_string(secure->port())));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("proxy-must-not-log-this")));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("GET ")));

    // NO_PROXY sends the same name direct, where it does not resolve.
    auto withException = variables;
    withException["NO_PROXY"] = kProxiedName;
    ScopedProxyVariables except(withException);
    auto direct = dialWebSocket(plain->url(kProxiedName), {});
    EXPECT_FALSE(direct);
}

#ifdef _WIN32
// The machine's WinHTTP proxy, as "netsh winhttp set proxy" leaves it, for
// the length of a test; the previous setting comes back afterwards.
class ScopedMachineProxy {
public:
    ScopedMachineProxy(const std::string& servers, const std::string& bypass) {
        WINHTTP_PROXY_INFO saved{};
        if (WinHttpGetDefaultProxyConfiguration(&saved)) {
            savedType_ = saved.dwAccessType;
            savedServers_ = saved.lpszProxy != nullptr ? saved.lpszProxy : L"";
            savedBypass_ = saved.lpszProxyBypass != nullptr ? saved.lpszProxyBypass : L"";
            GlobalFree(saved.lpszProxy);
            GlobalFree(saved.lpszProxyBypass);
        }
        set_ = apply(WINHTTP_ACCESS_TYPE_NAMED_PROXY, base::toWide(servers), base::toWide(bypass));
    }
    ~ScopedMachineProxy() {
        if (set_) {
            apply(savedType_ == WINHTTP_ACCESS_TYPE_NAMED_PROXY ? savedType_ : WINHTTP_ACCESS_TYPE_NO_PROXY,
                  savedServers_, savedBypass_);
        }
    }
    ScopedMachineProxy(const ScopedMachineProxy&) = delete;
    ScopedMachineProxy& operator=(const ScopedMachineProxy&) = delete;
    bool set() const { return set_; }

private:
    static bool apply(DWORD type, std::wstring servers, std::wstring bypass) {
        const bool named = type == WINHTTP_ACCESS_TYPE_NAMED_PROXY;
        WINHTTP_PROXY_INFO info{type, named ? servers.data() : nullptr,
                                named && !bypass.empty() ? bypass.data() : nullptr};
        return WinHttpSetDefaultProxyConfiguration(&info) != FALSE;
    }
    DWORD savedType_ = WINHTTP_ACCESS_TYPE_NO_PROXY;
    std::wstring savedServers_;
    std::wstring savedBypass_;
    bool set_ = false;
};

// A service has no user's environment: with no proxy variable set, the
// session takes the machine's WinHTTP proxy, and its bypass list sends a
// name direct.
TEST(WebSocketDial, TakesTheMachineProxyWhenNoVariableNamesOne) {
    auto proxy = testing::Peer::startPython("proxy_tinyproxy.py", {"--hosts", kProxiedName});
    ASSERT_TRUE(proxy);
    ScopedProxyVariables cleared({});
    auto secure = WsBackend::start({"--tls", "--names", std::string("localhost,") + kProxiedName});
    ASSERT_TRUE(secure);
    TrustedTestCA ca(secure->caFile());
    const std::string tunnel = std::string("CONNECT ") + kProxiedName + ":" + std::to_string(secure->port());
    const auto proxyLog = [&] { return testing::readFile(testing::hostPath(proxy->info().value("log", ""))); };
    {
        ScopedMachineProxy machine("127.0.0.1:" + std::to_string(proxy->port()), "<local>;*.example.invalid");
        ASSERT_TRUE(machine.set());
        auto dialed = dialWebSocket(secure->wssURL(kProxiedName), {});
        if (!testing::underWine()) { // Wine's request inside the tunnel is refused (see above)
            EXPECT_TRUE(dialed) << dialed.error();
        }
        EXPECT_THAT(proxyLog(), HasSubstr(tunnel));
    }
    const auto before = proxyLog();
    {
        ScopedMachineProxy machine("127.0.0.1:" + std::to_string(proxy->port()),
                                   std::string("*.") + kProxiedName + ";" + kProxiedName);
        ASSERT_TRUE(machine.set());
        EXPECT_FALSE(dialWebSocket(secure->wssURL(kProxiedName), {})) << "direct, the name does not resolve";
        EXPECT_EQ(proxyLog(), before);
    }
}
#endif

} // namespace
} // namespace kestrune::web
