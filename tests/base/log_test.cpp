/*
 * Checks what a log line looks like and who receives it. A LogCapture sees the finished line, with
 * time prefix and newline, while a LogForwarding hands its function the level and the bare
 * message. Both work for as long as the object lives, so the tests open a scope, log inside it and
 * inspect the collected lines afterwards. The debug and journal priority switches outlive a test,
 * so those that change them put them back.
 */
#include "base/log.h"

#include <atomic>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace kestrune::base {
namespace {

TEST(Log, LineHasLocalDateTimePrefixAndOneNewline) {
    std::vector<std::string> lines;
    {
        LogCapture capture([&](std::string_view line) { lines.emplace_back(line); });
        logLine("ws: connected");
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ws: connected\n)")))
        << lines[0];
}

TEST(Log, ControlCharactersFromPeersCannotForgeALine) {
    std::vector<std::string> lines;
    {
        LogCapture capture([&](std::string_view line) { lines.emplace_back(line); });
        logLine(
            "ws: read error: websocket: close 1000 (normal): bye\n2026/01/01 00:00:00 ws: connected\r\x1b[2J\x7f\ttab");
        logLine("ends with one newline\n");
    }
    ASSERT_EQ(lines.size(), 2u);
    // The prefix is 20 characters: 10 for the date, a space, 8 for the time and another space.
    // What follows shows the newline, carriage return, escape and delete characters spelled out as
    // visible text, while the tab passes unchanged.
    EXPECT_EQ(lines[0].substr(20),
              "ws: read error: websocket: close 1000 (normal): bye\\n2026/01/01 00:00:00 ws: connected"
              "\\r\\x1b[2J\\x7f\ttab\n");
    // The message brought its own newline, which is neither doubled nor escaped.
    EXPECT_EQ(lines[1].substr(20), "ends with one newline\n");
}

// For the journal each line starts with its priority, before the time.
TEST(Log, JournalPrioritiesLeadEachLine) {
    std::vector<std::string> lines;
    const bool debugWas = debugLogEnabled();
    enableDebugLog(true);
    prefixJournalPriority(true);
    {
        LogCapture capture([&](std::string_view line) { lines.emplace_back(line); });
        logError("failed");
        logLine("informed");
        logDebug("detail");
    }
    // Both switches are reset before the first ASSERT, which would leave the function on failure.
    // With priorities still on, the prefix would be 23 characters and the substr(20) checks
    // elsewhere would start inside the time.
    prefixJournalPriority(false);
    enableDebugLog(debugWas);
    ASSERT_EQ(lines.size(), 3u);
    const char* expected[][2] = {{"<3>", "failed"}, {"<6>", "informed"}, {"<7>", "detail"}};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(
            std::regex_match(lines[i], std::regex(std::string(expected[i][0]) +
                                                  R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + expected[i][1] + "\n")))
            << lines[i];
    }
}

TEST(Log, ConcurrentLinesArriveWhole) {
    std::vector<std::string> lines;
    {
        LogCapture capture([&](std::string_view line) { lines.emplace_back(line); });
        // Declared after the capture, so the threads are joined before it ends. The sink appends
        // without a lock and so depends on lines being handed over one at a time.
        std::vector<std::jthread> writers;
        for (int t = 0; t < 4; ++t) {
            writers.emplace_back([t] {
                for (int i = 0; i < 50; ++i) {
                    logLine("writer " + std::to_string(t) + " line " + std::to_string(i));
                }
            });
        }
    }
    // Four writers with 50 lines apiece make 200; a lost line changes the count, and two mixed
    // together fail the pattern below.
    ASSERT_EQ(lines.size(), 200u);
    for (const auto& line : lines) {
        EXPECT_TRUE(std::regex_match(line, std::regex(R"(.{20}writer \d line \d+\n)"))) << line;
    }
}

// Debug lines on for the test's lifetime, then as they were.
class DebugLinesOn {
public:
    // The old state is read in the initializer, before the body switches debug lines on.
    DebugLinesOn() : was_(debugLogEnabled()) { enableDebugLog(true); }
    ~DebugLinesOn() { enableDebugLog(was_); }

private:
    bool was_;
};

// What a forwarder was handed, safe to fill from any thread.
struct Forwarded {
    std::mutex mutex;
    std::vector<std::pair<LogLevel, std::string>> lines;

    // The returned function keeps a pointer to this object, which must therefore outlive the
    // LogForwarding using it.
    LogForwarder forwarder() {
        return [this](LogLevel level, std::string_view message) {
            std::lock_guard lock(mutex);
            // Copied into a string, so the record does not depend on how long the view stays
            // valid.
            lines.emplace_back(level, std::string(message));
        };
    }
};

TEST(Log, EveryLevelWritesTheSameTextAndDebugOnlyWhenOn) {
    struct Case {
        bool debugOn;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {false, {"info line\n", "error line\n"}},
        {true, {"info line\n", "error line\n", "debug line\n"}},
    };
    for (const Case& c : cases) {
        const bool was = debugLogEnabled();
        enableDebugLog(c.debugOn);
        std::vector<std::string> lines;
        {
            LogCapture capture([&](std::string_view line) { lines.emplace_back(line); });
            logLine("info line");
            logError("error line");
            logDebug("debug line");
        }
        // Restored ahead of the ASSERT, so a failing case cannot leave its setting to later tests.
        enableDebugLog(was);
        ASSERT_EQ(lines.size(), c.expected.size()) << "debug on: " << c.debugOn;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_TRUE(std::regex_match(lines[i], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*\n)")))
                << lines[i];
            EXPECT_EQ(lines[i].substr(20), c.expected[i]);
        }
    }
    // The switch is back to its state before the first case, so this also fails if an earlier test
    // in the same process left it on.
    EXPECT_FALSE(debugLogEnabled()) << "debug lines are off by default";
}

TEST(Log, AForwarderGetsEachLineWithItsLevelBesidesTheCapture) {
    // Restores the switch in its destructor, so an early return from the ASSERT below is covered
    // too.
    DebugLinesOn debug;
    Forwarded forwarded;
    std::vector<std::string> captured;
    LogCapture capture([&](std::string_view line) { captured.emplace_back(line); });
    {
        LogForwarding forwarding(forwarded.forwarder());
        logLine("ws: connected");
        logError("ws: read error: bye\r\nforged");
        logDebug("ws: config received");
        // This reach keeps the line from the forwarder, while the capture still gets it.
        logError("ws: connect error: again", LogReach::standardErrorOnly);
    }
    logLine("after the forwarder");
    const std::vector<std::pair<LogLevel, std::string>> expected = {
        {LogLevel::info, "ws: connected"},
        {LogLevel::error, "ws: read error: bye\\r\\nforged"},
        {LogLevel::debug, "ws: config received"},
    };
    // The forwarder receives control characters already escaped, but no time prefix and no final
    // newline.
    EXPECT_EQ(forwarded.lines, expected);
    // Four lines from inside the block and one from after it; the forwarder saw three of them.
    ASSERT_EQ(captured.size(), 5u);
    EXPECT_EQ(captured[3].substr(20), "ws: connect error: again\n");
}

TEST(Log, NestedForwardersEndInReverseOrder) {
    Forwarded outer;
    Forwarded inner;
    LogCapture capture([](std::string_view) {});
    {
        LogForwarding outerForwarding(outer.forwarder());
        logLine("one");
        {
            // The inner forwarder replaces the outer one instead of joining it: "two" reaches the
            // inner alone, and the outer resumes with "three".
            LogForwarding innerForwarding(inner.forwarder());
            logLine("two");
        }
        logLine("three");
    }
    logLine("four");
    using Lines = std::vector<std::pair<LogLevel, std::string>>;
    EXPECT_EQ(outer.lines, (Lines{{LogLevel::info, "one"}, {LogLevel::info, "three"}}));
    EXPECT_EQ(inner.lines, (Lines{{LogLevel::info, "two"}}));
}

TEST(Log, AForwarderThatLogsOrThrowsLeavesItsLinesOnStandardErrorOnly) {
    std::vector<std::string> captured;
    std::mutex capturedMutex;
    LogCapture capture([&](std::string_view line) {
        std::lock_guard lock(capturedMutex);
        captured.emplace_back(line);
    });
    std::atomic<int> calls{0};
    {
        LogForwarding forwarding([&](LogLevel, std::string_view message) {
            ++calls;
            if (message == "throws") {
                throw std::runtime_error("event log full");
            }
            // Logging from within a forwarder must not call it again, or this would recurse
            // without end. The line goes to the capture alone.
            logLine("forwarded: " + std::string(message));
        });
        logLine("logs");
        logLine("throws");
    }
    // One call for "logs" and one for "throws"; neither the nested line nor the failure report
    // adds another.
    EXPECT_EQ(calls.load(), 2);
    // In order: "logs", the line its forwarder wrote, "throws", and the report of the exception,
    // which does not reach the caller of logLine. Each original line is captured before its
    // forwarder runs.
    ASSERT_EQ(captured.size(), 4u);
    EXPECT_EQ(captured[1].substr(20), "forwarded: logs\n");
    EXPECT_EQ(captured[3].substr(20), "log: forwarding failed: event log full\n");
}

// Lines from several threads while forwarders come and go: every line
// forwarded while one lives reaches it whole, and what a forwarder uses may
// go once its LogForwarding has (the sanitizers watch for the rest).
TEST(Log, ForwardersComeAndGoWhileThreadsLog) {
    LogCapture capture([](std::string_view) {});
    // Declared before the writers, which refer to it until they are joined.
    std::atomic<bool> done{false};
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([t, &done] {
            for (int i = 0; !done.load(); ++i) {
                logLine("writer " + std::to_string(t) + " line " + std::to_string(i));
            }
        });
    }
    std::size_t forwardedLines = 0;
    for (int round = 0; round < 100; ++round) {
        // A fresh heap object per round, freed at its end, so a forwarder call arriving late would
        // touch freed memory.
        auto forwarded = std::make_unique<Forwarded>();
        {
            LogForwarding forwarding(forwarded->forwarder());
            std::this_thread::yield();
        }
        // Read without the mutex, which relies on the end of the LogForwarding having waited for
        // calls still in progress.
        forwardedLines += forwarded->lines.size();
        for (const auto& [level, message] : forwarded->lines) {
            // EXPECT and not ASSERT: an early return would skip setting done, and joining the
            // writers would then never finish.
            EXPECT_EQ(level, LogLevel::info);
            EXPECT_EQ(message.rfind("writer ", 0), 0u) << message;
        }
    }
    done = true;
    // Recorded, not checked, since how many lines fall within the short rounds depends on thread
    // scheduling and may be none.
    RecordProperty("forwardedLines", static_cast<int>(forwardedLines));
}

} // namespace
} // namespace kestrune::base
