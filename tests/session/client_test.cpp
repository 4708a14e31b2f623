// The session loops against a real WebSocket backend on loopback: the hello, the reader, the heartbeat and the writer.

#include "session/client.h"

#include <atomic>
#include <limits>
#include <set>
#include <stdexcept>

#include "session/host_identity.h"
#include "testing/wine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session_harness.h"

namespace kestrune::session {
namespace {

using namespace harness;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::WsBackend;

// The result is sent before the session runs, so the order on the wire must be hello, the queued
// result, then heartbeats. The test waits for two beats before it looks at any message, so the
// first two messages are settled by the time they are read by index.
TEST(ClientSession, HelloFirstThenHeartbeatsAndQueuedMessagesWithTheTokenNeverLogged) {
    auto backend = WsBackend::start({"--ip-echo", "203.0.113.9"});
    ASSERT_TRUE(backend);
    Logs logs;
    ClientOptions options; // the real host facts
    options.ipEchoEndpoints = {backend->ipEchoURL()};
    options.timings.heartbeatInterval = 300ms;
    // The URL already has a query, so the token must be joined with "&" and the site parameter
    // kept, as the path check below expects. The token is expected twice: in its query form in the
    // path and as it is in the header.
    const std::string configured = backend->url("127.0.0.1", "/agent/ws?site=x");
    auto client = NewClient(configured, kToken, nullptr, options);
    client->Send(result(1));
    Running running(*client);

    ASSERT_TRUE(backend->waitFor(
        "message",
        [](const auto& list) {
            int beats = 0;
            for (const auto& m : list) {
                beats += typeOf(m.value("data", "")) == "heartbeat";
            }
            return beats >= 2;
        },
        60s));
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
            // With the start and the end fixed above, an equal length leaves exactly 20 characters
            // for the time stamp. A fraction of a second such as .123 would make the text four
            // characters longer and fail here.
            EXPECT_EQ(text.size(), std::string(R"({"type":"heartbeat","ts":"2026-12-15T06:00:00Z"})").size()) << text;
        }
    }

    // This one is sent with the session up, unlike the first, so it shows that the running writer
    // wakes for new messages and not just for what was waiting at the dial.
    client->Send(result(2));
    EXPECT_TRUE(backend->waitFor("message", [](const auto& list) {
        // The id is searched for with its quotes, so that a longer id that begins the same, such
        // as a20, would not match.
        return !list.empty() && list.back().value("data", "").find("\"a2\"") != std::string::npos;
    }));

#ifndef _WIN32
    backend->command({{"ping", "while-serving"}});
    EXPECT_TRUE(backend->waitForCount("pong", 1));
#endif

    client->Stop();
    // The log is read after the session loop has returned, so that the loop adds no lines while
    // they are counted.
    ASSERT_TRUE(running.returnsWithin(2s));
    // The match is on part of a line, so a URL with something appended would still pass here. The
    // loop over every captured line below is what keeps the token out of the log.
    EXPECT_EQ(logs.containing("ws: connecting to " + configured).size(), 1u);
    EXPECT_EQ(logs.containing("ws: connected").size(), 1u);
    for (const auto& line : logs.lines()) {
        EXPECT_THAT(line.text, Not(HasSubstr("secret"))) << line.text;
    }
}

// Nothing takes from the queue until Running starts the session, so all 70 sends meet a queue that
// can only fill. Six of them, a64 to a69, find it full and are dropped.
TEST(ClientSession, SeventyMessagesBeforeTheFirstConnectionKeepTheFirstSixtyFour) {
    auto backend = WsBackend::start();
    ASSERT_TRUE(backend);
    Logs logs;
    auto client = NewClient(backend->url(), "t", nullptr, quickOptions());
    for (int i = 0; i < 70; ++i) {
        client->Send(result(i));
    }
    // The first drop is told at once; the other five are summed up once a
    // minute has passed (see outbox_test.cpp).
    EXPECT_EQ(logs.containing("ws: send channel full, dropping message").size(), 1u);
    EXPECT_EQ(logs.containing("ws: send channel full, dropped ").size(), 0u);
    Running running(*client);
    // 65 is the hello and the 64 results that were kept.
    ASSERT_TRUE(backend->waitForCount("message", 65));
    // The wait above returns as soon as 65 messages are in. The pause gives a 66th time to arrive,
    // without which the exact count below would prove little.
    std::this_thread::sleep_for(200ms);
    const auto messages = backend->messages();
    ASSERT_EQ(messages.size(), 65u);
    EXPECT_EQ(typeOf(messages[0]), "hello");
    for (int i = 0; i < 64; ++i) {
        // Index i + 1 skips the hello. The ids a0 to a63 in this order show that the oldest are
        // kept and the newest are dropped.
        EXPECT_EQ(Json::parse(messages[i + 1])["results"][0].value("assignmentId", ""), "a" + std::to_string(i));
    }
}

TEST(ClientSession, ABurstLargerThanTheQueueIsDeliveredWholeWhileConnected) {
    auto backend = WsBackend::start();
    ASSERT_TRUE(backend);
    Logs logs;
    auto options = quickOptions();
    // With the limit for a disconnected queue down to 4, a burst of 200 would lose nearly
    // everything if that limit also held while connected.
    options.outboxLimits.idleMessages = 4;
    auto client = NewClient(backend->url(), "t", nullptr, options);
    Running running(*client);
    // One result through first: the connection's writer is running.
    client->Send(result(-1));
    ASSERT_TRUE(backend->waitForCount("message", 2));
    // Many tasks finishing at once, as when a list's checks fall due together.
    constexpr int kTasks = 8;
    constexpr int kEach = 25;
    {
        // The threads join at the end of this block, so every Send has returned before the test
        // waits for the messages.
        std::vector<std::jthread> tasks;
        for (int t = 0; t < kTasks; ++t) {
            tasks.emplace_back([&client, t] {
                for (int i = 0; i < kEach; ++i) {
                    // Each task numbers its results in a range of its own: task 3 sends 75 to 99,
                    // task 4 starts at 100. The ids therefore run from a0 to a199 without a clash.
                    client->Send(result(t * kEach + i));
                }
            });
        }
    }
    ASSERT_TRUE(backend->waitForCount("message", 2 + kTasks * kEach));
    EXPECT_TRUE(logs.containing("ws: send channel full, dropping message").empty());
    // The eight tasks interleave as they like, so ids are gathered in a set and no order is
    // checked. A result that came twice would count once here, and a missing one would leave the
    // set short.
    std::set<std::string> ids;
    for (const auto& message : backend->messages()) {
        if (typeOf(message) == "results") {
            ids.insert(Json::parse(message)["results"][0].value("assignmentId", ""));
        }
    }
    // 201 ids: the 200 of the burst and a-1, which was sent ahead of it.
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
    // Both cases send 5000 results in all, first from one thread in a row and then from a hundred
    // threads with 50 each. Each case has its own backend and client, so counts start from zero.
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
                        // The sender sits in the digits above 100,000 and the position below it:
                        // message 12 of sender 7 is a700012. This works as long as one sender
                        // sends fewer than 100,000.
                        client->Send(result(s * 100000 + i));
                    }
                });
            }
        }
        const std::size_t total = static_cast<std::size_t>(c.senders * c.each);
        // Two messages came before the burst, the hello and a-1, so 5002 are awaited.
        ASSERT_TRUE(backend->waitForCount("message", 2 + total, 120s));
        EXPECT_TRUE(logs.containing("ws: send channel full, dropping message").empty());
        std::vector<std::vector<std::string>> bySender(c.senders);
        for (const auto& id : resultIDs(backend->messages())) {
            const int n = std::stoi(id.substr(1));
            // The -1 sent ahead must be left out: integer division rounds toward zero, so -1 /
            // 100000 is 0 and it would land at the head of sender 0's list.
            if (n >= 0) {
                // The division undoes the numbering above, as 700012 / 100000 is 7. Appending in
                // order of arrival keeps each sender's own order, whatever came in between from
                // the others.
                bySender[n / 100000].push_back(id);
            }
        }
        for (int s = 0; s < c.senders; ++s) {
            // Comparing whole lists catches a lost, a repeated and a misplaced result alike. Order
            // between different senders is left open.
            EXPECT_EQ(bySender[s], idsFor(s * 100000, c.each)) << "sender " << s;
        }
    }
}

// The first results of the longest list the agent takes (100,000
// assignments, all due at once) reach a connected backend complete and in
// each sender's order.
TEST(ClientSession, TheFirstResultsOfTheLongestListAllArrive) {
    // In this mode the test reads running counts from the backend's tally events instead of going
    // through the text of 100,000 messages.
    auto backend = WsBackend::start({"--tally"});
    ASSERT_TRUE(backend);
    Logs logs;
    auto client = NewClient(backend->url(), "t", nullptr, quickOptions());
    Running running(*client);
    client->Send(result(-1)); // through first: the connection's writer is running
    ASSERT_TRUE(
        backend->waitFor("tally", [](const auto& t) { return !t.empty() && t.back().value("results", 0) >= 1; }))
        << backend->events().size() << " events";
    constexpr int kSenders = 4;
    constexpr int kEach = 25000;
    {
        std::vector<std::jthread> senders;
        for (int s = 0; s < kSenders; ++s) {
            senders.emplace_back([&client, s] {
                for (int i = 0; i < kEach; ++i) {
                    // Same numbering as in the test above, with room to spare: the last sender's
                    // ids run from a300000 to a324999.
                    client->Send(result(s * 100000 + i));
                }
            });
        }
    }
    const int total = 1 + kSenders * kEach;
    // Waiting for at least the total, not for exactly that number, lets a surplus show up in the
    // exact comparisons below instead of as a timeout.
    ASSERT_TRUE(backend->waitFor(
        "tally", [total](const auto& t) { return !t.empty() && t.back().value("results", 0) >= total; }, 50s));
    const auto last = backend->events("tally").back();
    EXPECT_EQ(last.value("results", 0), total);
    // 100,002 messages: the hello, the one result sent ahead and the 100,000 of the burst. A
    // result written twice would raise the count even though none was lost.
    EXPECT_EQ(last.value("messages", 0), total + 1) << "the hello and each result once";
    EXPECT_TRUE(last.value("in_order", false));
    // The shorter text matches both kinds of drop line, the one told at once and the later
    // summary.
    EXPECT_TRUE(logs.containing("ws: send channel full").empty());
}

// Between connections only a queue's worth waits; the newest are dropped.
TEST(ClientSession, AHundredSentWhileDisconnectedKeepTheFirstSixtyFourForTheNextConnection) {
    auto backend = WsBackend::start();
    ASSERT_TRUE(backend);
    Logs logs;
    auto options = quickRedialOptions();
    // The drop lines' clock, moved by the test.
    auto now = std::make_shared<std::atomic<base::Clock::time_point>>(base::Clock::now());
    options.outbox = std::make_shared<Outbox>(OutboxLimits{}, [now] { return now->load(); });
    auto client = NewClient(backend->url(), "t", nullptr, options);
    Running running(*client);
    ASSERT_TRUE(backend->waitForCount("message", 1));
    // The refusal must be in place before the drop. The other way round, a quick redial could
    // succeed and the hundred sends below would find a connection.
    backend->command({{"refuse", true}});
    backend->command({{"drop", true}});
    // A refused redial: the session of the first connection is over.
    ASSERT_TRUE(logs.waitFor("ws: connect error: dial: websocket: bad handshake", 1));
    for (int i = 0; i < 100; ++i) {
        client->Send(result(i));
    }
    // The first of the 36 drops is told at once, the rest with the next
    // drop a minute on.
    EXPECT_EQ(logs.containing("ws: send channel full, dropping message").size(), 1u);
    // Moving the clock makes a minute pass for the drop lines without the test waiting for it.
    now->store(now->load() + std::chrono::minutes(1));
    // This send is dropped as well, since the queue is still full, and it brings out the summary.
    // Of the first hundred 36 were dropped and one was told at once; the remaining 35 and this one
    // make the 36 in the line.
    client->Send(result(100));
    const auto counted = logs.containing("ws: send channel full, dropped ");
    ASSERT_EQ(counted.size(), 1u);
    EXPECT_THAT(counted.front().text, ::testing::EndsWith("dropped 36 messages in the last 60 s\n"));
    backend->command({{"refuse", false}});
    // Two hellos, one for each connection, and the 64 results that were kept.
    ASSERT_TRUE(backend->waitForCount("message", 2 + 64, 30s));
    std::this_thread::sleep_for(200ms);
    const auto messages = backend->messages();
    ASSERT_EQ(messages.size(), 2u + 64u);
    EXPECT_EQ(typeOf(messages[1]), "hello");
    // a0 to a63 in order: what waited through the break is neither reordered nor replaced by later
    // sends.
    EXPECT_EQ(resultIDs(messages), idsFor(0, 64));
    // A refused dial does not count as a connect event, so two means the first connection and the
    // one after the refusals ended.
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
    options.timings.writeGather = 60s;
    auto client = NewClient(backend->url(), "t", nullptr, options);
    client->Send(result(-1)); // waits for the connection, then goes without gathering
    Running running(*client);
    ASSERT_TRUE(backend->waitForCount("message", 2)); // the connection's writer is running
    for (int i = 0; i < 256; ++i) {                   // a whole batch: written at once
        client->Send(result(i));
    }
    // 258 messages: the hello, a-1 and the full batch of 256. A full batch does not wait for the
    // gathering time, so this is reached long before the minute is up.
    ASSERT_TRUE(backend->waitForCount("message", 2 + 256, 30s));
    // These hundred, a256 to a355, are less than a batch, so the writer goes on gathering and they
    // are still unsent when the connection drops.
    for (int i = 256; i < 356; ++i) { // more than a disconnected queue holds
        client->Send(result(i));
    }
    backend->command({{"refuse", true}});
    backend->command({{"drop", true}});
    ASSERT_TRUE(logs.waitFor("ws: connect error: dial: websocket: bad handshake", 1));
    // The hundred left over already exceed the 64 a disconnected queue takes, so all ten of these
    // are dropped, while the leftovers stay. The numbers from 1000 up would stand out if one got
    // through.
    for (int i = 1000; i < 1010; ++i) {
        client->Send(result(i));
    }
    EXPECT_EQ(logs.containing("ws: send channel full, dropping message").size(), 1u);
    backend->command({{"refuse", false}});
    // 359 messages: the hello, a-1 and 256 results on the first connection, then a hello and the
    // 100 leftovers on the second.
    ASSERT_TRUE(backend->waitForCount("message", 2 + 256 + 1 + 100, 30s));
    std::this_thread::sleep_for(200ms);
    const auto messages = backend->messages();
    ASSERT_EQ(messages.size(), 2u + 256u + 1u + 100u);
    // The first connection's messages fill indexes 0 to 257, so the second hello must be at 258,
    // ahead of every leftover.
    EXPECT_EQ(typeOf(messages[258]), "hello");
    // 357 ids, from a-1 to a355 without a gap: nothing is lost or sent twice across the break, and
    // none of the ten sent in between appears.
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
    // JSON has no form for NaN, so this message fails when it is encoded, not when it is sent:
    // Send takes it like any other.
    payload.Detail = Json{{"x", std::numeric_limits<double>::quiet_NaN()}};
    client->Send(protocol::ResultsMessage({payload}));
    client->Send(result(2));
    // The hello and a2. The message that failed puts nothing on the wire, not even an empty frame,
    // and the connection stays in use for the one behind it.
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

// Six frames go out and three of them must reach the callback. The test checks which three, in
// what order and on which thread, and that none of the others ends the session.
TEST(ClientSession, ConfigsReachOnConfigOnTheReadTaskAndBadFramesAreIgnored) {
    auto backend = WsBackend::start();
    ASSERT_TRUE(backend);
    std::mutex mu;
    std::vector<std::vector<protocol::AgentAssignmentConfig>> lists;
    std::vector<std::thread::id> threads;
    // The callback runs on a thread of the client's side, so the lists and thread ids are guarded
    // by the mutex. They are declared before the client and Running and so outlive both, which the
    // captures by reference need.
    auto client = NewClient(
        backend->url(), "t",
        [&](std::vector<protocol::AgentAssignmentConfig> list) {
            std::lock_guard lock(mu);
            lists.push_back(std::move(list));
            threads.push_back(std::this_thread::get_id());
        },
        quickOptions());
    std::thread::id loopThread;
    Running running(*client);
    ASSERT_TRUE(backend->waitForCount("message", 1));

    const std::string two =
        R"({"type":"config","assignments":[)"
        R"({"assignmentId":"a1","targetId":"t1","intervalSec":30,"targetType":"tcp","config":{"port":22}},)"
        R"({"assignmentId":"a2","targetId":"t2","intervalSec":60,"targetType":"http"}]})";
    backend->command({{"send", "not json at all"}});
    // One bad field, here an interval that is not a whole number, costs the whole frame. The
    // callback is not called with an empty or partial list in its place.
    backend->command({{"send", R"({"type":"config","assignments":[{"intervalSec":30.5}]})"}});
    backend->command({{"send", two}});
    // Well formed, but of a type that carries no list, so the callback must not see it.
    backend->command({{"send", R"({"type":"ack"})"}});
    // The same kind of JSON in a binary frame is taken like text, and a patch goes to the same
    // callback as a full config.
    backend->command({{"send_binary", R"({"type":"config_patch","assignments":[{"assignmentId":"a3"}]})"}});
    // A config without the assignments field is not an error: it reaches the callback as an empty
    // list, the third one checked below.
    backend->command({{"send", R"({"type":"config"})"}});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::lock_guard lock(mu);
        if (lists.size() >= 3) {
            break;
        }
    }
    // Leaves time for a fourth list, which the exact count below would then catch.
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(mu);
    ASSERT_EQ(lists.size(), 3u);
    ASSERT_EQ(lists[0].size(), 2u);
    EXPECT_EQ(lists[0][0].AssignmentID, "a1");
    EXPECT_EQ(lists[0][0].Config["port"], 22.0);
    EXPECT_EQ(lists[0][1].TargetType, "http");
    ASSERT_EQ(lists[1].size(), 1u);
    // The patch arrives with its own single item. Merging it with the earlier list is not done on
    // the way to the callback.
    EXPECT_EQ(lists[1][0].AssignmentID, "a3");
    EXPECT_TRUE(lists[2].empty());
    // All three calls come on one thread, and it is not the test's own. A callback that blocks
    // therefore holds up the lists behind it.
    EXPECT_EQ(threads[0], threads[1]);
    EXPECT_EQ(threads[1], threads[2]);
    EXPECT_NE(threads[0], std::this_thread::get_id());
    EXPECT_EQ(backend->events("connect").size(), 1u); // the session went on
}

// A text frame whose bytes are not UTF-8 is read like any other: the
// decoder repairs them with U+FFFD, the list is applied, and the session
// goes on (no close 1007, no redial into the same list).
TEST(ClientSession, AConfigWhoseTextIsNotUtf8IsAppliedWithReplacementCharacters) {
    auto backend = WsBackend::start();
    ASSERT_TRUE(backend);
    std::mutex mu;
    std::vector<std::vector<protocol::AgentAssignmentConfig>> lists;
    auto client = NewClient(
        backend->url(), "t",
        [&](std::vector<protocol::AgentAssignmentConfig> list) {
            std::lock_guard lock(mu);
            lists.push_back(std::move(list));
        },
        quickOptions());
    Running running(*client);
    ASSERT_TRUE(backend->waitForCount("message", 1));
    // The bytes ff and fe do not occur in UTF-8 at all, and c3 opens a two-byte character that the
    // closing quote cuts short. The JSON around the id is sound, so the encoding is the sole
    // problem.
    const std::string text = "{\"type\":\"config\",\"assignments\":[{\"assignmentId\":\"a\xff\xfe\xc3\","
                             "\"targetId\":\"t1\",\"intervalSec\":30,\"targetType\":\"tcp\"}]}";
    std::string hex;
    // Hex carries the raw bytes to the backend as plain ASCII. The byte must be unsigned: ff then
    // gives index 15 twice and becomes "ff", whereas a negative char would index outside the
    // digits.
    for (const unsigned char b : text) {
        static constexpr char kDigits[] = "0123456789abcdef";
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    backend->command({{"send_text_bytes", hex}});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(mu);
            if (!lists.empty()) {
                break;
            }
        }
        std::this_thread::sleep_for(10ms); // without the lock, which onConfig needs
    }
    std::lock_guard lock(mu);
    ASSERT_EQ(lists.size(), 1u);
    ASSERT_EQ(lists[0].size(), 1u);
    const std::string& id = lists[0][0].AssignmentID;
    // rfind from position 0 tests the start of the id: the "a" is kept and a replacement character
    // follows it. How many replacements come after that is left open.
    EXPECT_EQ(id.rfind("a\xef\xbf\xbd", 0), 0u) << "U+FFFD where the bytes were";
    EXPECT_EQ(id.find('\xff'), std::string::npos);
    EXPECT_EQ(lists[0][0].TargetID, "t1");
    EXPECT_EQ(backend->events("connect").size(), 1u);
    EXPECT_TRUE(backend->events("closed").empty());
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
    // 4002 bytes, under the limit of 4096. Spaces before a JSON value are allowed, so the padding
    // changes the size and not the meaning.
    backend->command({{"send", std::string(4000, ' ') + "{}"}});
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(backend->events("connect").size(), 1u) << "a message within the limit is read";
    // 5002 bytes, over the limit. It differs from the frame above in length alone, so the size is
    // what ends the connection.
    backend->command({{"send", std::string(5000, ' ') + "{}"}});
    ASSERT_TRUE(backend->waitForCount("connect", 2)) << "the client dials again";
    EXPECT_EQ(logs.containing("ws: read error: ").size(), 1u);
#ifdef _WIN32
    if (testing::underWine()) {
        return; // Wine's WinHTTP sends no close frame of its own making
    }
#endif
    // 1009 is WebSocket's code for a message too big, so the backend learns why the client left.
    EXPECT_EQ(backend->events("closed").front().value("code", 0), 1009);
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
    // The second connect alone would not show that the close was answered. The closed event
    // carries the code the backend got back, which must be the 1000 it sent.
    ASSERT_TRUE(backend->waitForCount("closed", 1));
    EXPECT_EQ(backend->events("closed").front().value("code", 0), 1000);
    const auto readErrors = logs.containing("ws: read error: ");
    const auto dials = logs.containing("ws: connecting to ");
    ASSERT_EQ(readErrors.size(), 1u);
    ASSERT_EQ(dials.size(), 2u);
    EXPECT_THAT(readErrors.front().text, HasSubstr("1000"));
    // The delay is taken from the times of the client's own log lines, so the time the test spends
    // waiting on the backend does not enter into it.
    const auto gap = std::chrono::duration_cast<Ms>(dials[1].at - readErrors.front().at);
    // The lower bound is the delay itself and must hold exactly. The upper one leaves 400 ms for a
    // busy machine.
    EXPECT_GE(gap, 1000ms);
    EXPECT_LT(gap, 1400ms);
    // The end of an established session is told as a read error. The connect error line is kept
    // for attempts that failed, and the redial here succeeds at once.
    EXPECT_TRUE(logs.containing("ws: connect error").empty());
}

// A thread that cannot be started costs what it was for, never the
// session: the hello's ends the attempt and the client dials again; an
// inventory's goes unanswered. The connection itself needs none.
TEST(ClientSession, AThreadThatCannotStartIsLoggedAndTheClientGoesOn) {
    struct Case {
        std::string task;
        std::string line;
        bool redials;
    };
    const std::vector<Case> cases{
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
        // The hook gets the name of the thread about to start, and throwing from it stands in for
        // a failed start. The shared flag lets just the first start of that name fail, so the
        // retry can succeed.
        options.seams.beforeThreadStart = [task = c.task, failed](std::string_view starting) {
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
            // The first request is not made up for later, so the test asks again. The answer comes
            // on the same connection, which the connect count at the end confirms.
            backend->command({{"send", R"({"type":"system_info_request"})"}});
            ASSERT_TRUE(backend->waitFor(
                "message",
                [](const auto& list) {
                    return !list.empty() && typeOf(list.back().value("data", "")) == "system_info_report";
                },
                120s));
        } else {
            ASSERT_TRUE(logs.waitFor(c.line, 1));
        }
        // A result that arrives shows the session working after the failure. In the hello case it
        // may be sent between two connections, where it waits in the queue for the next hello.
        client->Send(result(1));
        ASSERT_TRUE(backend->waitFor(
            "message",
            [](const auto& list) { return !list.empty() && typeOf(list.back().value("data", "")) == "results"; }, 30s));
        EXPECT_EQ(logs.containing(c.line).size(), 1u);
        // The hello is sent after the connection is made, so the failed attempt has already
        // counted as a connect. That gives two in the hello case and one where the session was
        // kept.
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
    for (const auto& c :
         {Case{"hello", "ws: connect error: send hello: boom", true}, Case{"config", "ws: read error: boom", false}}) {
        SCOPED_TRACE(c.name);
        auto backend = WsBackend::start();
        ASSERT_TRUE(backend);
        Logs logs;
        auto options = quickRedialOptions();
        auto thrown = std::make_shared<std::atomic<bool>>(false);
        if (c.throwInHello) {
            // Takes the place of the hello that is built from the host's facts. The first call
            // throws and the later ones return a fixed hello, so the second attempt goes through.
            options.seams.buildHello = [thrown] {
                if (!thrown->exchange(true)) {
                    throw std::runtime_error("boom");
                }
                return protocol::HelloMessage(protocol::kProtocolVersion, "test-host", "", std::nullopt, std::nullopt);
            };
        }
        // Stays empty in the hello case, where no config is sent and the client runs without a
        // callback.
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
            // An empty list is enough to set off the exception, since it reaches the callback like
            // a full one.
            backend->command({{"send", R"({"type":"config","assignments":[]})"}});
        }
        ASSERT_TRUE(logs.waitFor(c.line, 1));
        // The next connection's hello.
        ASSERT_TRUE(backend->waitFor(
            "message",
            [](const auto& list) {
                // The field n tells the connections apart. In the hello case the first connection
                // ends without any message, and still the hello that arrives belongs to connection
                // 2.
                return !list.empty() && list.back().value("n", 0) == 2 &&
                       typeOf(list.back().value("data", "")) == "hello";
            },
            30s));
        EXPECT_EQ(logs.containing(c.line).size(), 1u);
    }
}

TEST(ClientDebugLines, EachListReceivedIsCountedWhenDebugLinesAreOn) {
    struct Case {
        bool debugOn;
        std::vector<std::string> expected;
    };
    // With debug lines on, each line names the type of the frame as received, and a frame without
    // assignments is counted as 0. With them off, the same three frames must leave no line.
    const Case cases[] = {
        {false, {}},
        {true,
         {"ws: config received, assignments: 2", "ws: config_patch received, assignments: 1",
          "ws: config received, assignments: 0"}},
    };
    for (const Case& c : cases) {
        // The debug switch is not tied to a client, so the value found here is kept and put back
        // once the session is over.
        const bool was = base::debugLogEnabled();
        base::enableDebugLog(c.debugOn);
        auto backend = WsBackend::start();
        ASSERT_TRUE(backend);
        Logs logs;
        // Counted on the client's side and read here, hence atomic.
        std::atomic<int> lists{0};
        auto client = NewClient(
            backend->url(), "t", [&](std::vector<protocol::AgentAssignmentConfig>) { ++lists; }, quickOptions());
        {
            Running running(*client);
            ASSERT_TRUE(backend->waitForCount("message", 1));
            backend->command(
                {{"send", R"({"type":"config","assignments":[{"assignmentId":"a1"},{"assignmentId":"a2"}]})"}});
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
            // Cuts the 20 characters in front of the message and the newline at the end. For "ws:
            // config received, assignments: 2", which is 35 long, the line has 56 characters, and
            // 56 - 21 gives the 35 to keep.
            received.push_back(line.text.substr(20, line.text.size() - 21));
        }
        EXPECT_EQ(received, c.expected) << "debug on: " << c.debugOn;
    }
}

// A frame that fails to decode is dropped as before, and with debug lines
// on, one line says why; the session goes on.
TEST(ClientDebugLines, AFrameThatFailsToDecodeIsDroppedWithALineSayingWhy) {
    for (const bool debugOn : {false, true}) {
        SCOPED_TRACE(debugOn ? "debug on" : "debug off");
        const bool was = base::debugLogEnabled();
        base::enableDebugLog(debugOn);
        auto backend = WsBackend::start();
        ASSERT_TRUE(backend);
        Logs logs;
        std::atomic<int> lists{0};
        auto client = NewClient(
            backend->url(), "t", [&](std::vector<protocol::AgentAssignmentConfig>) { ++lists; }, quickOptions());
        {
            Running running(*client);
            ASSERT_TRUE(backend->waitForCount("message", 1));
            backend->command({{"send", "not json at all"}});
            // The config value is a string where an object belongs, so the frame is dropped. It
            // holds a marker that the last loop looks for: the log line may say what is wrong but
            // not repeat the value.
            backend->command({{"send", R"({"type":"config","assignments":[{"config":"community=s3cret"}]})"}});
            // Frames are handled in the order they come, so once this valid list has arrived, the
            // two bad ones before it have been dealt with.
            backend->command({{"send", R"({"type":"config","assignments":[]})"}});
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (lists.load() < 1 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(10ms);
            }
            ASSERT_EQ(lists.load(), 1) << "only the list that decodes reaches the scheduler";
        }
        base::enableDebugLog(was);
        const auto dropped = logs.containing("ws: frame dropped: ");
        // Without debug lines the frames are dropped silently. The checks of the wording below
        // apply just to the second round.
        if (!debugOn) {
            EXPECT_TRUE(dropped.empty());
            continue;
        }
        ASSERT_EQ(dropped.size(), 2u);
        // The "n" could still begin null, so the "o" after it, at byte 2, is the first that does
        // not fit. The line gives the position and none of the frame's text.
        EXPECT_THAT(dropped[0].text, ::testing::EndsWith(" ws: frame dropped: not JSON (syntax error near byte 2)\n"));
        EXPECT_THAT(dropped[1].text,
                    ::testing::EndsWith(" ws: frame dropped: an assignment's \"config\" is a string\n"));
        // Searches every line of the session, not just the two about dropped frames, so the value
        // must not turn up by another way either.
        for (const auto& line : logs.lines()) {
            EXPECT_THAT(line.text, Not(HasSubstr("s3cret"))) << line.text;
        }
        EXPECT_EQ(backend->events("connect").size(), 1u) << "the session went on";
    }
}

} // namespace
} // namespace kestrune::session
