// The session client against a real WebSocket backend on loopback
// (tests/peers/ws_server.py).

#include "session/client.h"

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "testing/websocket_test_peer.h"
#include "testing/wine.h"
#include "protocol/types.h"
#include "session/host_identity.h"

namespace kestrune::session {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::ScopedEnv;
using testing::WsBackend;
using ::testing::HasSubstr;
using ::testing::Not;
using Ms = std::chrono::milliseconds;

const std::string kToken = "tok en+/&=secret";
const std::string kTokenQuery = "tok+en%2B%2F%26%3Dsecret";

// Every line the client logs, with the moment it was logged.
class Logs {
public:
    Logs() : capture_([this](std::string_view line) {
                 std::lock_guard lock(mu_);
                 lines_.push_back({std::chrono::steady_clock::now(), std::string(line)});
             }) {}

    struct Line {
        std::chrono::steady_clock::time_point at;
        std::string text;
    };
    std::vector<Line> lines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }
    std::vector<Line> containing(const std::string& part) const {
        std::vector<Line> out;
        for (auto& line : lines()) {
            if (line.text.find(part) != std::string::npos) {
                out.push_back(line);
            }
        }
        return out;
    }
    bool waitFor(const std::string& part, std::size_t count, Ms within = 10s) const {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (containing(part).size() < count) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

private:
    mutable std::mutex mu_;
    std::vector<Line> lines_;
    base::LogCapture capture_;
};

// A quick hello, for tests about what follows it.
ClientOptions quickOptions() {
    ClientOptions options;
    options.buildHello = [] {
        return protocol::HelloMessage(protocol::kProtocolVersion, "test-host", "", std::nullopt, std::nullopt);
    };
    return options;
}

// A quick hello and quick redials, for tests that end connections on purpose.
ClientOptions quickRedialOptions() {
    ClientOptions options = quickOptions();
    options.reconnectBase = 50ms;
    options.reconnectMin = 50ms;
    options.reconnectMax = 200ms;
    return options;
}

// Runs a client's session loop on a thread of its own.
class Running {
public:
    Running(Client& client, base::Scope ctx = {}) : client_(client), ctx_(std::move(ctx)) {
        thread_ = std::thread([this] {
            client_.Run(ctx_);
            returned_.set_value();
        });
    }
    ~Running() {
        client_.Stop();
        thread_.join();
    }
    // True when Run returns within `within`.
    bool returnsWithin(Ms within) { return future_.wait_for(within) == std::future_status::ready; }
    const base::Scope& ctx() const { return ctx_; }

private:
    Client& client_;
    base::Scope ctx_;
    std::promise<void> returned_;
    std::future<void> future_ = returned_.get_future();
    std::thread thread_;
};

protocol::AgentToServerMessage result(int n, std::string detail = {}) {
    protocol::CheckResultPayload payload;
    payload.AssignmentID = "a" + std::to_string(n);
    payload.TargetID = "t";
    payload.Ts = "2026-12-15T06:00:00Z";
    payload.Status = protocol::kStatusOK;
    if (!detail.empty()) {
        payload.Detail = Json{{"blob", std::move(detail)}};
    }
    return protocol::ResultsMessage({payload});
}

std::string typeOf(const std::string& text) { return Json::parse(text, nullptr, false).value("type", ""); }

// The assignment IDs of the results among `messages`, in order.
std::vector<std::string> resultIDs(const std::vector<std::string>& messages) {
    std::vector<std::string> ids;
    for (const auto& message : messages) {
        if (typeOf(message) == "results") {
            ids.push_back(Json::parse(message)["results"][0].value("assignmentId", ""));
        }
    }
    return ids;
}

std::vector<std::string> idsFor(int first, int count) {
    std::vector<std::string> ids;
    for (int i = first; i < first + count; ++i) {
        ids.push_back("a" + std::to_string(i));
    }
    return ids;
}

std::system_error threadStartFailure() {
    return std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread start");
}

TEST(ClientURL, PutsTheTokenIntoTheQuery) {
    struct Case {
        std::string configured;
        std::string dialed;
    };
    const std::vector<Case> cases{
        {"ws://127.0.0.1:8080/agent/ws", "ws://127.0.0.1:8080/agent/ws?token=" + kTokenQuery},
        {"ws://h/agent/ws?a=1&b=2", "ws://h/agent/ws?a=1&b=2&token=" + kTokenQuery},
        {"ws://h/agent/ws?b=2&a=1", "ws://h/agent/ws?a=1&b=2&token=" + kTokenQuery},
        {"wss://h:9/x?token=old&token=older&z=%2F", "wss://h:9/x?token=" + kTokenQuery + "&z=%2F"},
        {"ws://h/x?a=1;b&c=a+b#frag", "ws://h/x?c=a+b&token=" + kTokenQuery + "#frag"},
        {"not a url", "not a url"},
    };
    for (const auto& c : cases) {
        auto client = NewClient(c.configured, kToken, nullptr);
        EXPECT_EQ(client->buildURL(), c.dialed) << c.configured;
    }
}

TEST(ClientBackoff, DelaysFollowTheDoublingRuleWithJitter) {
    const ClientOptions options;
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

    // The client advances its attempt counter, which stops at 20, and takes
    // its jitter from the injected source.
    ClientOptions injected;
    std::vector<double> draws{0.0, top, 0.5};
    std::size_t next = 0;
    injected.random = [&] { return draws[next++ % draws.size()]; };
    auto client = NewClient("ws://127.0.0.1:1/", "t", nullptr, injected);
    std::vector<std::int64_t> got;
    for (int i = 0; i < 6; ++i) {
        got.push_back(client->nextReconnectDelay().count());
    }
    EXPECT_EQ(got, (std::vector<std::int64_t>{1000, 2399, 4000, 6400, 19199, 30000}));
    for (int i = 0; i < 40; ++i) {
        const auto delay = client->nextReconnectDelay().count();
        EXPECT_GE(delay, 24000);
        EXPECT_LT(delay, 36000);
    }
}

TEST(ClientSession, HelloFirstThenHeartbeatsAndQueuedMessagesWithTheTokenNeverLogged) {
    auto backend = WsBackend::start({"--ip-echo", "203.0.113.9"});
    ASSERT_TRUE(backend);
    ScopedEnv echo(kIPEchoURLsVariable, backend->ipEchoURL());
    Logs logs;
    ClientOptions options; // the real host facts
    options.heartbeatInterval = 300ms;
    const std::string configured = backend->url("127.0.0.1", "/agent/ws?site=x");
    auto client = NewClient(configured, kToken, nullptr, options);
    client->Send(result(1));
    Running running(*client);

    ASSERT_TRUE(backend->waitFor("message", [](const auto& list) {
        int beats = 0;
        for (const auto& m : list) {
            beats += typeOf(m.value("data", "")) == "heartbeat";
        }
        return beats >= 2;
    }, 60s));
    const auto connect = backend->events("connect").front();
    EXPECT_EQ(connect.value("path", ""), "/agent/ws?site=x&token=" + kTokenQuery);
    EXPECT_EQ(connect.value("header_token", ""), kToken);

    const auto messages = backend->messages();
    const Json hello = Json::parse(messages.at(0));
    EXPECT_EQ(hello.value("type", ""), "hello");
    EXPECT_EQ(hello.value("version", ""), "0.3.0");
    EXPECT_EQ(hello["systemReport"].value("protocolVer", ""), "0.3.0");
    EXPECT_EQ(hello["systemReport"].value("externalIp", ""), "203.0.113.9");
    EXPECT_EQ(hello.value("hostname", ""), hostname());
    EXPECT_EQ(typeOf(messages.at(1)), "results"); // queued before the dial, written after the hello
    for (const auto& text : messages) {
        if (typeOf(text) == "heartbeat") {
            // Exactly type then ts, the time stamp in whole seconds with Z.
            EXPECT_THAT(text, ::testing::StartsWith(R"({"type":"heartbeat","ts":")")) << text;
            EXPECT_THAT(text, ::testing::EndsWith(R"(Z"})")) << text;
            EXPECT_EQ(text.size(), std::string(R"({"type":"heartbeat","ts":"2026-12-15T06:00:00Z"})").size()) << text;
        }
    }

    client->Send(result(2));
    EXPECT_TRUE(backend->waitFor("message", [](const auto& list) {
        return !list.empty() && list.back().value("data", "").find("\"a2\"") != std::string::npos;
    }));

#ifndef _WIN32
    backend->command({{"ping", "while-serving"}});
    EXPECT_TRUE(backend->waitForCount("pong", 1));
#endif

    client->Stop();
    ASSERT_TRUE(running.returnsWithin(2s));
    EXPECT_EQ(logs.containing("ws: connecting to " + configured).size(), 1u);
    EXPECT_EQ(logs.containing("ws: connected").size(), 1u);
    for (const auto& line : logs.lines()) {
        EXPECT_THAT(line.text, Not(HasSubstr("secret"))) << line.text;
    }
}

TEST(ClientURL, ATokenInClearBeyondThisMachineIsWarnedAbout) {
    struct Case {
        const char* url;
        bool inClear;
    } cases[] = {
        {"ws://127.0.0.1:8080/agent/ws", false}, {"ws://localhost/agent/ws", false}, {"ws://[::1]:80/", false},
        {"wss://backend.example/agent/ws", false}, {"ws://backend.example/agent/ws", true},
        {"ws://10.0.0.5:8080/agent/ws", true},     {"not a url", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sendsTokenInClear(c.url), c.inClear) << c.url;
    }
}

TEST(ClientSession, TheLoggedURLLeavesOutUserInformation) {
    Logs logs;
    ClientOptions options = quickOptions();
    options.reconnectMin = 10s;
    auto client = NewClient("ws://agent:hunter2@127.0.0.1:9/agent/ws?a=1", "t", nullptr, options);
    Running running(*client);
    ASSERT_TRUE(logs.waitFor("ws: connect error", 1));
    EXPECT_THAT(logs.containing("ws: connecting to").front().text,
                ::testing::EndsWith(" ws: connecting to ws://127.0.0.1:9/agent/ws?a=1\n"));
    for (const auto& line : logs.lines()) {
        EXPECT_THAT(line.text, Not(HasSubstr("hunter2"))) << line.text;
    }
}

TEST(ClientSession, TheLoggedURLLeavesOutAConfiguredTokenParameter) {
    auto backend = WsBackend::start();
    ASSERT_TRUE(backend);
    Logs logs;
    auto client = NewClient(backend->url("127.0.0.1", "/agent/ws?token=oldsecret&a=1"), "newsecret", nullptr,
                            quickOptions());
    Running running(*client);
    ASSERT_TRUE(backend->waitForCount("message", 1));
    EXPECT_EQ(backend->events("connect").front().value("path", ""), "/agent/ws?a=1&token=newsecret");
    ASSERT_TRUE(logs.waitFor("ws: connecting to", 1));
    EXPECT_THAT(logs.containing("ws: connecting to").front().text,
                ::testing::EndsWith(" ws: connecting to " + backend->url("127.0.0.1", "/agent/ws?a=1") + "\n"));
    for (const auto& line : logs.lines()) {
        EXPECT_THAT(line.text, Not(HasSubstr("secret"))) << line.text;
    }
}

TEST(ClientSession, SeventyMessagesBeforeTheFirstConnectionKeepTheFirstSixtyFour) {
    auto backend = WsBackend::start();
    ASSERT_TRUE(backend);
    Logs logs;
    auto client = NewClient(backend->url(), "t", nullptr, quickOptions());
    for (int i = 0; i < 70; ++i) {
        client->Send(result(i));
    }
    EXPECT_EQ(logs.containing("ws: send channel full, dropping message").size(), 6u);
    Running running(*client);
    ASSERT_TRUE(backend->waitForCount("message", 65));
    std::this_thread::sleep_for(200ms);
    const auto messages = backend->messages();
    ASSERT_EQ(messages.size(), 65u);
    EXPECT_EQ(typeOf(messages[0]), "hello");
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(Json::parse(messages[i + 1])["results"][0].value("assignmentId", ""), "a" + std::to_string(i));
    }
}

TEST(ClientSession, ABurstLargerThanTheQueueIsDeliveredWholeWhileConnected) {
    auto backend = WsBackend::start();
    ASSERT_TRUE(backend);
    Logs logs;
    auto options = quickOptions();
    options.queueCapacity = 4;
    auto client = NewClient(backend->url(), "t", nullptr, options);
    Running running(*client);
    // One result through first: the connection's writer is running.
    client->Send(result(-1));
    ASSERT_TRUE(backend->waitForCount("message", 2));
    // Many tasks finishing at once, as when a list's checks fall due together.
    constexpr int kTasks = 8;
    constexpr int kEach = 25;
    {
        std::vector<std::jthread> tasks;
        for (int t = 0; t < kTasks; ++t) {
            tasks.emplace_back([&client, t] {
                for (int i = 0; i < kEach; ++i) {
                    client->Send(result(t * kEach + i));
                }
            });
        }
    }
    ASSERT_TRUE(backend->waitForCount("message", 2 + kTasks * kEach));
    EXPECT_TRUE(logs.containing("ws: send channel full, dropping message").empty());
    std::set<std::string> ids;
    for (const auto& message : backend->messages()) {
        if (typeOf(message) == "results") {
            ids.insert(Json::parse(message)["results"][0].value("assignmentId", ""));
        }
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(1 + kTasks * kEach)) << "every result, once";
}

// Results of a list whose checks fall due together, from one task in a row
// or from many at once: while connected, none is lost and each sender's
// results arrive in the order it sent them.
TEST(ClientSession, FiveThousandResultsAtOnceWhileConnectedAllArriveInOrder) {
    struct Case {
        int senders;
        int each;
    };
    for (const Case c : {Case{1, 5000}, Case{100, 50}}) {
        SCOPED_TRACE(std::to_string(c.senders) + " senders");
        auto backend = WsBackend::start();
        ASSERT_TRUE(backend);
        Logs logs;
        auto client = NewClient(backend->url(), "t", nullptr, quickOptions());
        Running running(*client);
        client->Send(result(-1)); // through first: the connection's writer is running
        ASSERT_TRUE(backend->waitForCount("message", 2));
        {
            std::vector<std::jthread> senders;
            for (int s = 0; s < c.senders; ++s) {
                senders.emplace_back([&client, s, each = c.each] {
                    for (int i = 0; i < each; ++i) {
                        client->Send(result(s * 100000 + i));
                    }
                });
            }
        }
        const std::size_t total = static_cast<std::size_t>(c.senders * c.each);
        ASSERT_TRUE(backend->waitForCount("message", 2 + total, 120s));
        EXPECT_TRUE(logs.containing("ws: send channel full, dropping message").empty());
        std::vector<std::vector<std::string>> bySender(c.senders);
        for (const auto& id : resultIDs(backend->messages())) {
            const int n = std::stoi(id.substr(1));
            if (n >= 0) {
                bySender[n / 100000].push_back(id);
            }
        }
        for (int s = 0; s < c.senders; ++s) {
            EXPECT_EQ(bySender[s], idsFor(s * 100000, c.each)) << "sender " << s;
        }
    }
}

// Between connections only a queue's worth waits; the newest are dropped.
TEST(ClientSession, AHundredSentWhileDisconnectedKeepTheFirstSixtyFourForTheNextConnection) {
    auto backend = WsBackend::start();
    ASSERT_TRUE(backend);
    Logs logs;
    auto client = NewClient(backend->url(), "t", nullptr, quickRedialOptions());
    Running running(*client);
    ASSERT_TRUE(backend->waitForCount("message", 1));
    backend->command({{"refuse", true}});
    backend->command({{"drop", true}});
    // A refused redial: the session of the first connection is over.
    ASSERT_TRUE(logs.waitFor("ws: connect error: dial: websocket: bad handshake", 1));
    for (int i = 0; i < 100; ++i) {
        client->Send(result(i));
    }
    EXPECT_EQ(logs.containing("ws: send channel full, dropping message").size(), 36u);
    backend->command({{"refuse", false}});
    ASSERT_TRUE(backend->waitForCount("message", 2 + 64, 30s));
    std::this_thread::sleep_for(200ms);
    const auto messages = backend->messages();
    ASSERT_EQ(messages.size(), 2u + 64u);
    EXPECT_EQ(typeOf(messages[1]), "hello");
    EXPECT_EQ(resultIDs(messages), idsFor(0, 64));
    EXPECT_EQ(backend->events("connect").size(), 2u);
}

// What a connection's writer had not yet taken when the connection ended
// is written after the next hello, in order, however much it is; while no
// connection is up, more is dropped.
TEST(ClientSession, MessagesQueuedWhenTheConnectionDropsGoOutOnTheNextOne) {
    auto backend = WsBackend::start();
    ASSERT_TRUE(backend);
    Logs logs;
    auto options = quickRedialOptions();
    // The writer gathers a batch of 4 x 64 messages for up to a minute, so
    // that fewer sit in the queue until the connection ends. (The next
    // connection's writer sends what waited for it without gathering.)
    options.writeGather = 60s;
    auto client = NewClient(backend->url(), "t", nullptr, options);
    client->Send(result(-1)); // waits for the connection, then goes without gathering
    Running running(*client);
    ASSERT_TRUE(backend->waitForCount("message", 2)); // the connection's writer is running
    for (int i = 0; i < 256; ++i) { // a whole batch: written at once
        client->Send(result(i));
    }
    ASSERT_TRUE(backend->waitForCount("message", 2 + 256, 30s));
    for (int i = 256; i < 356; ++i) { // more than a disconnected queue holds
        client->Send(result(i));
    }
    backend->command({{"refuse", true}});
    backend->command({{"drop", true}});
    ASSERT_TRUE(logs.waitFor("ws: connect error: dial: websocket: bad handshake", 1));
    for (int i = 1000; i < 1010; ++i) {
        client->Send(result(i));
    }
    EXPECT_EQ(logs.containing("ws: send channel full, dropping message").size(), 10u);
    backend->command({{"refuse", false}});
    ASSERT_TRUE(backend->waitForCount("message", 2 + 256 + 1 + 100, 30s));
    std::this_thread::sleep_for(200ms);
    const auto messages = backend->messages();
    ASSERT_EQ(messages.size(), 2u + 256u + 1u + 100u);
    EXPECT_EQ(typeOf(messages[258]), "hello");
    EXPECT_EQ(resultIDs(messages), idsFor(-1, 1 + 356));
}

TEST(ClientSession, AMessageThatCannotBeEncodedIsDroppedWithALogLineAndTheNextStillGoes) {
    auto backend = WsBackend::start();
    ASSERT_TRUE(backend);
    Logs logs;
    auto client = NewClient(backend->url(), "t", nullptr, quickOptions());
    Running running(*client);
    protocol::CheckResultPayload payload;
    payload.AssignmentID = "not a number";
    payload.Status = protocol::kStatusOK;
    payload.Detail = Json{{"x", std::numeric_limits<double>::quiet_NaN()}};
    client->Send(protocol::ResultsMessage({payload}));
    client->Send(result(2));
    ASSERT_TRUE(backend->waitForCount("message", 2));
    ASSERT_EQ(logs.containing("ws: marshal error: ").size(), 1u);
    EXPECT_THAT(logs.containing("ws: marshal error: ")[0].text,
                ::testing::EndsWith(" ws: marshal error: json: unsupported value: NaN\n"));
    for (const auto& message : backend->messages()) {
        if (typeOf(message) == "results") {
            EXPECT_EQ(Json::parse(message)["results"][0].value("assignmentId", ""), "a2");
        }
    }
}

TEST(ClientSession, ConfigsReachOnConfigOnTheReadTaskAndBadFramesAreIgnored) {
    auto backend = WsBackend::start();
    ASSERT_TRUE(backend);
    std::mutex mu;
    std::vector<std::vector<protocol::AgentAssignmentConfig>> lists;
    std::vector<std::thread::id> threads;
    auto client = NewClient(backend->url(), "t",
                            [&](std::vector<protocol::AgentAssignmentConfig> list) {
                                std::lock_guard lock(mu);
                                lists.push_back(std::move(list));
                                threads.push_back(std::this_thread::get_id());
                            },
                            quickOptions());
    std::thread::id loopThread;
    Running running(*client);
    ASSERT_TRUE(backend->waitForCount("message", 1));

    const std::string two = R"({"type":"config","assignments":[)"
                            R"({"assignmentId":"a1","targetId":"t1","intervalSec":30,"targetType":"tcp","config":{"port":22}},)"
                            R"({"assignmentId":"a2","targetId":"t2","intervalSec":60,"targetType":"http"}]})";
    backend->command({{"send", "not json at all"}});
    backend->command({{"send", R"({"type":"config","assignments":[{"intervalSec":30.5}]})"}});
    backend->command({{"send", two}});
    backend->command({{"send", R"({"type":"ack"})"}});
    backend->command({{"send_binary", R"({"type":"config_patch","assignments":[{"assignmentId":"a3"}]})"}});
    backend->command({{"send", R"({"type":"config"})"}});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::lock_guard lock(mu);
        if (lists.size() >= 3) {
            break;
        }
    }
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(mu);
    ASSERT_EQ(lists.size(), 3u);
    ASSERT_EQ(lists[0].size(), 2u);
    EXPECT_EQ(lists[0][0].AssignmentID, "a1");
    EXPECT_EQ(lists[0][0].Config["port"], 22.0);
    EXPECT_EQ(lists[0][1].TargetType, "http");
    ASSERT_EQ(lists[1].size(), 1u);
    EXPECT_EQ(lists[1][0].AssignmentID, "a3");
    EXPECT_TRUE(lists[2].empty());
    EXPECT_EQ(threads[0], threads[1]);
    EXPECT_EQ(threads[1], threads[2]);
    EXPECT_NE(threads[0], std::this_thread::get_id());
    EXPECT_EQ(backend->events("connect").size(), 1u); // the session went on
}

// A flood of inventory requests: one inventory at a time, and the requests
// that come while one is pending share its report.
TEST(ClientSession, InventoryRequestsRunOneAtATimeAndABacklogIsBounded) {
    auto backend = WsBackend::start();
    ASSERT_TRUE(backend);
    Logs logs;
    std::mutex mu;
    std::condition_variable changed;
    bool released = false;
    int running = 0;
    int mostAtOnce = 0;
    int collected = 0;
    ClientOptions options = quickOptions();
    options.inventoryReuse = 0ms;
    options.collectReport = [&] {
        std::unique_lock lock(mu);
        mostAtOnce = std::max(mostAtOnce, ++running);
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        --running;
        ++collected;
        return protocol::SystemReport{};
    };
    auto client = NewClient(backend->url(), "t", nullptr, options);
    Running session(*client);
    ASSERT_TRUE(backend->waitForCount("message", 1));
    for (int i = 0; i < 10; ++i) {
        backend->command({{"send", R"({"type":"system_info_request"})"}});
    }
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return running == 1; }));
    }
    std::this_thread::sleep_for(300ms); // the requests reach the read task
    {
        std::lock_guard lock(mu);
        released = true;
    }
    changed.notify_all();
    ASSERT_TRUE(backend->waitForCount("message", 3));
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(mu);
    EXPECT_EQ(backend->messages().size(), 3u) << "the hello, the report in flight and the pending one";
    EXPECT_EQ(collected, 2);
    EXPECT_EQ(mostAtOnce, 1);
}

// A message over the limit ends the connection before it fills memory; the
// client dials again.
TEST(ClientSession, AMessageOverTheSizeLimitEndsTheConnection) {
    auto backend = WsBackend::start();
    ASSERT_TRUE(backend);
    Logs logs;
    ClientOptions options = quickRedialOptions();
    options.maxMessageBytes = 4096;
    auto client = NewClient(backend->url(), "t", nullptr, options);
    Running session(*client);
    ASSERT_TRUE(backend->waitForCount("connect", 1));
    ASSERT_TRUE(backend->waitForCount("message", 1));
    backend->command({{"send", std::string(4000, ' ') + "{}"}});
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(backend->events("connect").size(), 1u) << "a message within the limit is read";
    backend->command({{"send", std::string(5000, ' ') + "{}"}});
    ASSERT_TRUE(backend->waitForCount("connect", 2)) << "the client dials again";
    EXPECT_EQ(logs.containing("ws: read error: ").size(), 1u);
#ifdef _WIN32
    if (testing::underWine()) {
        return; // Wine's WinHTTP sends no close frame of its own making
    }
#endif
    EXPECT_EQ(backend->events("closed").front().value("code", 0), 1009);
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
        options.reconnectBase = 300ms;
        options.reconnectMin = 300ms;
        options.reconnectMax = 10s;
        options.reconnectJitter = 0;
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

TEST(ClientSession, EachSystemInfoRequestGivesOneReport) {
    auto backend = WsBackend::start();
    ASSERT_TRUE(backend);
    auto client = NewClient(backend->url(), "t", nullptr, quickOptions());
    Running running(*client);
    ASSERT_TRUE(backend->waitForCount("message", 1));
    backend->command({{"send", R"({"type":"system_info_request","requestId":"r1"})"}});
    backend->command({{"send", R"({"type":"system_info_request","requestId":"r2"})"}});
    ASSERT_TRUE(backend->waitForCount("message", 3, 120s));
    std::this_thread::sleep_for(300ms);
    const auto messages = backend->messages();
    ASSERT_EQ(messages.size(), 3u);
    for (int i = 1; i < 3; ++i) {
        const Json report = Json::parse(messages[i]);
        EXPECT_EQ(report.value("type", ""), "system_info_report");
        EXPECT_EQ(report["systemReport"].value("protocolVer", "x"), "");
        EXPECT_FALSE(report["systemReport"].contains("externalIp"));
        EXPECT_FALSE(report["systemReport"].contains("localIpv4s"));
    }
}

TEST(ClientSession, ABackendCloseIsEchoedAndTheClientRedialsAfterOneSecond) {
    auto backend = WsBackend::start();
    ASSERT_TRUE(backend);
    Logs logs;
    auto client = NewClient(backend->url(), "t", nullptr, quickOptions());
    Running running(*client);
    ASSERT_TRUE(backend->waitForCount("message", 1));
    backend->command({{"close", 1000}});
    ASSERT_TRUE(backend->waitForCount("connect", 2));
    ASSERT_TRUE(backend->waitForCount("closed", 1));
    EXPECT_EQ(backend->events("closed").front().value("code", 0), 1000);
    const auto readErrors = logs.containing("ws: read error: ");
    const auto dials = logs.containing("ws: connecting to ");
    ASSERT_EQ(readErrors.size(), 1u);
    ASSERT_EQ(dials.size(), 2u);
    EXPECT_THAT(readErrors.front().text, HasSubstr("1000"));
    const auto gap = std::chrono::duration_cast<Ms>(dials[1].at - readErrors.front().at);
    EXPECT_GE(gap, 1000ms);
    EXPECT_LT(gap, 1400ms);
    EXPECT_TRUE(logs.containing("ws: connect error").empty());
}

// A thread that cannot be started costs what it was for, never the
// session: the connection's own tasks end that connection and the client
// dials again; the hello's ends the attempt; an inventory's goes unanswered.
TEST(ClientSession, AThreadThatCannotStartIsLoggedAndTheClientGoesOn) {
    struct Case {
        std::string task;
        std::string line;
        bool redials;
    };
    const std::vector<Case> cases{
        {"reader", "ws: connect error: start tasks: thread start: ", true},
        {"heartbeat", "ws: connect error: start tasks: thread start: ", true},
        {"writer", "ws: connect error: start tasks: thread start: ", true},
        {"hello", "ws: connect error: send hello: start: thread start: ", true},
        {"system_info", "ws: cannot start the system info report: thread start: ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.task);
        auto backend = WsBackend::start();
        ASSERT_TRUE(backend);
        Logs logs;
        auto options = quickRedialOptions();
        auto failed = std::make_shared<std::atomic<bool>>(false);
        options.beforeThreadStart = [task = c.task, failed](std::string_view starting) {
            if (starting == task && !failed->exchange(true)) {
                throw threadStartFailure();
            }
        };
        auto client = NewClient(backend->url(), "t", nullptr, options);
        Running running(*client);
        if (c.task == "system_info") {
            ASSERT_TRUE(backend->waitForCount("message", 1));
            backend->command({{"send", R"({"type":"system_info_request"})"}});
            ASSERT_TRUE(logs.waitFor(c.line, 1));
            backend->command({{"send", R"({"type":"system_info_request"})"}});
            ASSERT_TRUE(backend->waitFor("message", [](const auto& list) {
                return !list.empty() && typeOf(list.back().value("data", "")) == "system_info_report";
            }, 120s));
        } else {
            ASSERT_TRUE(logs.waitFor(c.line, 1));
        }
        client->Send(result(1));
        ASSERT_TRUE(backend->waitFor("message", [](const auto& list) {
            return !list.empty() && typeOf(list.back().value("data", "")) == "results";
        }, 30s));
        EXPECT_EQ(logs.containing(c.line).size(), 1u);
        EXPECT_EQ(backend->events("connect").size(), c.redials ? 2u : 1u);
    }
}

// What a task's body throws is logged and ends no more than that task's
// work: a hello that fails is a failed attempt, a config callback that throws
// ends the connection, and either way the client dials again.
TEST(ClientSession, AnExceptionInATaskIsLoggedAndTheClientDialsAgain) {
    struct Case {
        std::string name;
        std::string line;
        bool throwInHello;
    };
    for (const auto& c : {Case{"hello", "ws: connect error: send hello: boom", true},
                          Case{"config", "ws: read error: boom", false}}) {
        SCOPED_TRACE(c.name);
        auto backend = WsBackend::start();
        ASSERT_TRUE(backend);
        Logs logs;
        auto options = quickRedialOptions();
        auto thrown = std::make_shared<std::atomic<bool>>(false);
        if (c.throwInHello) {
            options.buildHello = [thrown] {
                if (!thrown->exchange(true)) {
                    throw std::runtime_error("boom");
                }
                return protocol::HelloMessage(protocol::kProtocolVersion, "test-host", "", std::nullopt, std::nullopt);
            };
        }
        OnConfig onConfig;
        if (!c.throwInHello) {
            onConfig = [thrown](std::vector<protocol::AgentAssignmentConfig>) {
                if (!thrown->exchange(true)) {
                    throw std::runtime_error("boom");
                }
            };
        }
        auto client = NewClient(backend->url(), "t", onConfig, options);
        Running running(*client);
        if (!c.throwInHello) {
            ASSERT_TRUE(backend->waitForCount("message", 1));
            backend->command({{"send", R"({"type":"config","assignments":[]})"}});
        }
        ASSERT_TRUE(logs.waitFor(c.line, 1));
        // The next connection's hello.
        ASSERT_TRUE(backend->waitFor("message", [](const auto& list) {
            return !list.empty() && list.back().value("n", 0) == 2 && typeOf(list.back().value("data", "")) == "hello";
        }, 30s));
        EXPECT_EQ(logs.containing(c.line).size(), 1u);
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
    options.reconnectBase = 100ms;
    options.reconnectMin = 100ms;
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

// What reaches the log forwarder (the Event Log on Windows).
class Forwarded {
public:
    Forwarded()
        : forwarding_([this](base::LogLevel level, std::string_view message) {
              std::lock_guard lock(mu_);
              lines_.emplace_back(level, std::string(message));
          }) {}
    std::vector<std::string> at(base::LogLevel level, const std::string& part) const {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (const auto& [lineLevel, text] : lines_) {
            if (lineLevel == level && text.find(part) != std::string::npos) {
                out.push_back(text);
            }
        }
        return out;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::pair<base::LogLevel, std::string>> lines_;
    base::LogForwarding forwarding_;
};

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
        EXPECT_GE(forwarded.at(base::LogLevel::info, "ws: connecting to ").size(), 3u);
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

TEST(ClientDebugLines, EachListReceivedIsCountedWhenDebugLinesAreOn) {
    struct Case {
        bool debugOn;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {false, {}},
        {true, {"ws: config received, assignments: 2", "ws: config_patch received, assignments: 1",
                "ws: config received, assignments: 0"}},
    };
    for (const Case& c : cases) {
        const bool was = base::debugLogEnabled();
        base::enableDebugLog(c.debugOn);
        auto backend = WsBackend::start();
        ASSERT_TRUE(backend);
        Logs logs;
        std::atomic<int> lists{0};
        auto client = NewClient(
            backend->url(), "t", [&](std::vector<protocol::AgentAssignmentConfig>) { ++lists; }, quickOptions());
        {
            Running running(*client);
            ASSERT_TRUE(backend->waitForCount("message", 1));
            backend->command({{"send", R"({"type":"config","assignments":[{"assignmentId":"a1"},{"assignmentId":"a2"}]})"}});
            backend->command({{"send", R"({"type":"config_patch","assignments":[{"assignmentId":"a3"}]})"}});
            backend->command({{"send", R"({"type":"config"})"}});
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (lists.load() < 3 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(10ms);
            }
            ASSERT_EQ(lists.load(), 3);
        }
        base::enableDebugLog(was);
        std::vector<std::string> received;
        for (const auto& line : logs.containing(" received, assignments: ")) {
            received.push_back(line.text.substr(20, line.text.size() - 21));
        }
        EXPECT_EQ(received, c.expected) << "debug on: " << c.debugOn;
    }
}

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
            options.buildHello = [released, enter] {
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
    options.buildHello = [released] {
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
    options.writeDeadline = 400ms;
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
