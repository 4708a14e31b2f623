// The outbox: its bounds and its drop lines, on a clock the test moves.

#include "session/outbox.h"

#include <atomic>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "protocol/codec.h"
#include "protocol/result_encoding.h"
#include "session/status.h"
#include "session_harness.h"

namespace kestrune::session {
namespace {

using namespace harness;

// A clock that moves only when told to.
struct ManualClock {
    base::Clock::time_point now = base::Clock::now();
    DropLog::Now reader() {
        return [this] { return now; };
    }
};

// A spell of drops is told once at once, then as one count a minute (or
// with the first message after the minute), and a quiet minute ends it.
TEST(OutboxDropLines, TheFirstDropIsToldThenCountsAtMostOnceAMinute) {
    Logs logs;
    ManualClock clock;
    Outbox outbox(OutboxLimits{.idleMessages = 1}, clock.reader());
    outbox.SendEncoded("kept");
    for (int i = 0; i < 1000; ++i) {
        outbox.SendEncoded("dropped");
        clock.now += 50ms; // 50 s in all: still within the minute
    }
    EXPECT_EQ(logs.containing("ws: send channel full, dropping message").size(), 1u);
    EXPECT_TRUE(logs.containing("ws: send channel full, dropped ").empty());

    clock.now += 10s;
    (void)outbox.takeBatch({}, {}, 1);
    outbox.SendEncoded("queued"); // no drop, but the count is due
    const auto counted = logs.containing("ws: send channel full, dropped ");
    ASSERT_EQ(counted.size(), 1u);
    EXPECT_THAT(counted.front().text,
                ::testing::EndsWith("ws: send channel full, dropped 999 messages in the last 60 s\n"));

    // Within the next minute: counted, not told.
    outbox.SendEncoded("dropped");
    clock.now += 30s;
    outbox.SendEncoded("dropped");
    EXPECT_EQ(logs.containing("ws: send channel full, dropped ").size(), 1u);
    clock.now += 30s;
    outbox.SendEncoded("dropped");
    EXPECT_THAT(logs.containing("ws: send channel full, dropped ").back().text,
                ::testing::EndsWith("dropped 3 messages in the last 60 s\n"));

    // A whole quiet minute later a new spell starts with the first line.
    clock.now += 61s;
    outbox.SendEncoded("dropped");
    EXPECT_EQ(logs.containing("ws: send channel full, dropping message").size(), 2u);
    EXPECT_EQ(logs.containing("ws: send channel full, dropped ").size(), 2u);
}

// A backend down for an hour with a result a second: the Event Log gets
// the first line and one every five minutes; standard error a line a minute.
TEST(OutboxDropLines, AnHourOfDropsReachesTheForwarderAtMostOncePerFiveMinutes) {
    Logs logs;
    Forwarded forwarded;
    ManualClock clock;
    Outbox outbox(OutboxLimits{.idleMessages = 1}, clock.reader());
    outbox.SendEncoded("kept");
    for (int second = 0; second < 3600; ++second) {
        outbox.SendEncoded("dropped");
        clock.now += 1s;
    }
    const auto written = logs.containing("ws: send channel full, drop").size();
    EXPECT_EQ(written, 60u);
    const auto sent = forwarded.at(base::LogLevel::info, "ws: send channel full, drop").size();
    EXPECT_EQ(sent, 12u);
}

// The bound in bytes holds for every message, a lone one included, whether
// a writer drains the outbox or not.
TEST(OutboxBounds, TheByteBoundHoldsForEveryMessageALoneOneIncluded) {
    struct Case {
        bool draining;
        std::size_t bytes;
        bool kept;
    };
    for (const Case c :
         {Case{false, 1000, true}, Case{false, 1001, false}, Case{true, 1000, true}, Case{true, 1001, false}}) {
        Logs logs;
        Outbox outbox(OutboxLimits{.idleMessages = 64, .drainingBytes = 1000});
        std::optional<Outbox::Draining> draining;
        if (c.draining) {
            draining.emplace(outbox);
        }
        outbox.SendEncoded(std::string(c.bytes, 'x'));
        EXPECT_EQ(outbox.size(), c.kept ? 1u : 0u) << c.bytes << (c.draining ? " draining" : " idle");
        EXPECT_EQ(logs.containing("ws: send channel full, dropping message").size(), c.kept ? 0u : 1u);
    }
}

// The first results of the longest list the agent takes (100,000
// assignments) fit while a writer drains, even if it took none yet.
TEST(OutboxBounds, TheFirstResultsOfTheLongestListFitWhileConnected) {
    Logs logs;
    Outbox outbox;
    const Outbox::Draining draining(outbox);
    constexpr int kAssignments = 100000;
    for (int i = 0; i < kAssignments; ++i) {
        protocol::CheckResultPayload payload;
        // Identifiers as a backend makes them: UUIDs.
        payload.AssignmentID = "3f2504e0-4f89-41d3-9a0c-0305e8" + std::to_string(1000000 + i);
        payload.TargetID = "9c4e6a1b-7d2f-4e8a-b5c3-1f0d2e" + std::to_string(1000000 + i);
        payload.Ts = "2026-12-15T06:00:00.123456789Z";
        payload.Status = protocol::kStatusOK;
        payload.LatencyMs = 12;
        payload.Detail = Json{{"remote", "192.168.100.200:443"}};
        outbox.Send(protocol::ResultsMessage({payload}));
    }
    EXPECT_EQ(outbox.size(), static_cast<std::size_t>(kAssignments));
    EXPECT_TRUE(logs.containing("ws: send channel full").empty());
}

// The writer waits on no thread: an armed wake-up is called once, by the
// message that finds as many queued as it asked for, and never again until
// it is armed anew or after it has been removed.
TEST(OutboxWakeUp, CalledOnceByTheMessageThatFillsWhatWasAskedFor) {
    struct Case {
        const char* name;
        std::size_t atSize;
        int queuedBefore;
        int sent;
        int wakes;
    };
    const Case cases[] = {
        {"an idle writer, one message", 1, 0, 1, 1},
        {"an idle writer, a burst", 1, 0, 50, 1},
        {"a gathering writer, short of a batch", 8, 2, 5, 0},
        {"a gathering writer, a whole batch", 8, 2, 6, 1},
        {"a gathering writer, more than a batch", 8, 0, 20, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outbox outbox;
        const Outbox::Draining draining(outbox);
        int wakes = 0;
        outbox.setWakeUp([&] { ++wakes; });
        for (int i = 0; i < c.queuedBefore; ++i) {
            outbox.SendEncoded("before");
        }
        EXPECT_EQ(wakes, 0) << "not armed yet";
        outbox.armWakeUp(c.atSize);
        for (int i = 0; i < c.sent; ++i) {
            outbox.SendEncoded("m" + std::to_string(i));
        }
        EXPECT_EQ(wakes, c.wakes);
        EXPECT_EQ(outbox.takeQueued().size(), static_cast<std::size_t>(c.queuedBefore + c.sent));
        EXPECT_TRUE(outbox.takeQueued().empty());
    }

    Outbox outbox;
    int wakes = 0;
    outbox.setWakeUp([&] { ++wakes; });
    outbox.armWakeUp();
    outbox.setWakeUp(nullptr); // the connection ended
    outbox.SendEncoded("for the next connection");
    EXPECT_EQ(wakes, 0);
    EXPECT_EQ(outbox.size(), 1u);
}

// A result sent from its assignment's encoded prefix queues the very bytes
// Send queues for the same one-result message, and counts the same way:
// sent while it fits, dropped (with the drop line) once the outbox is full.
TEST(OutboxResults, FromThePrefixTheSameBytesAndCountsAsSend) {
    auto result = [](std::string status, std::int64_t latencyMs, std::string error, Json detail) {
        protocol::CheckResultPayload r;
        r.AssignmentID = "a\"1\\\u00e9";
        r.TargetID = "t-\n1";
        r.Ts = "2026-12-15T06:00:00.123456789Z";
        r.Status = std::move(status);
        r.LatencyMs = latencyMs;
        r.Error = std::move(error);
        r.Detail = std::move(detail);
        return r;
    };
    const protocol::CheckResultPayload cases[] = {
        result("ok", 12, "", Json{{"remote", "127.0.0.1:80"}}),
        result("down", 0, "dial tcp 127.0.0.1:1: connect: connection refused", Json()),
        result("ok", 0, "", Json::object()),
        result("ok", 3, "", Json{{"values", {{".1.3.6.1.2.1.1.1.0", "Linux"}}}, {"n", 1.5}}),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Status + " " + c.Error + " " + c.Detail.dump());
        Outbox bySend;
        Outbox byPrefix;
        bySend.Send(protocol::ResultsMessage({c}));
        const auto before = agentStatus().snapshot();
        byPrefix.SendResult(protocol::EncodedResultPrefix(c.TargetID, c.AssignmentID), c);
        const auto after = agentStatus().snapshot();
        EXPECT_EQ(byPrefix.takeQueued(), bySend.takeQueued());
        EXPECT_EQ(after.resultsSent, before.resultsSent + 1);
        EXPECT_EQ(after.resultsDropped, before.resultsDropped);
    }

    Logs logs;
    Outbox full(OutboxLimits{.idleMessages = 1});
    const protocol::EncodedResultPrefix prefix("t", "a");
    full.SendResult(prefix, cases[0]);
    const auto before = agentStatus().snapshot();
    full.SendResult(prefix, cases[0]);
    const auto after = agentStatus().snapshot();
    EXPECT_EQ(full.size(), 1u);
    EXPECT_EQ(after.resultsSent, before.resultsSent);
    EXPECT_EQ(after.resultsDropped, before.resultsDropped + 1);
    EXPECT_EQ(logs.containing("ws: send channel full, dropping message").size(), 1u);
}

// A result that cannot be encoded is dropped with the line Send writes for
// it, and counted neither sent nor dropped, as Send does.
TEST(OutboxResults, AnUnencodableResultGetsSendsMarshalErrorLine) {
    protocol::CheckResultPayload r;
    r.AssignmentID = "a";
    r.TargetID = "t";
    r.Ts = "2026-12-15T06:00:00Z";
    r.Status = "ok";
    r.Detail = Json{{"ratio", std::numeric_limits<double>::quiet_NaN()}};
    auto marshalLines = [](const Logs& logs) {
        std::vector<std::string> lines;
        for (const auto& line : logs.containing("ws: marshal error: ")) {
            lines.push_back(line.text.substr(line.text.find("ws: marshal error: ")));
        }
        return lines;
    };
    std::vector<std::string> bySend;
    {
        Logs logs;
        Outbox outbox;
        outbox.Send(protocol::ResultsMessage({r}));
        EXPECT_EQ(outbox.size(), 0u);
        bySend = marshalLines(logs);
    }
    Logs logs;
    Outbox outbox;
    const auto before = agentStatus().snapshot();
    outbox.SendResult(protocol::EncodedResultPrefix("t", "a"), r);
    const auto after = agentStatus().snapshot();
    EXPECT_EQ(outbox.size(), 0u);
    ASSERT_EQ(bySend.size(), 1u);
    EXPECT_EQ(marshalLines(logs), bySend);
    EXPECT_EQ(after.resultsSent, before.resultsSent);
    EXPECT_EQ(after.resultsDropped, before.resultsDropped);
}

} // namespace
} // namespace kestrune::session
