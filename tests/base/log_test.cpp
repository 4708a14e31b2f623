#include "base/log.h"

#include <regex>
#include <thread>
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
        logLine("ws: read error: websocket: close 1000 (normal): bye\n2026/01/01 00:00:00 ws: connected\r\x1b[2J\x7f\ttab");
        logLine("ends with one newline\n");
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(20), "ws: read error: websocket: close 1000 (normal): bye\\n2026/01/01 00:00:00 ws: connected"
                                   "\\r\\x1b[2J\\x7f\ttab\n");
    EXPECT_EQ(lines[1].substr(20), "ends with one newline\n");
}

TEST(Log, ConcurrentLinesArriveWhole) {
    std::vector<std::string> lines;
    {
        LogCapture capture([&](std::string_view line) { lines.emplace_back(line); });
        std::vector<std::jthread> writers;
        for (int t = 0; t < 4; ++t) {
            writers.emplace_back([t] {
                for (int i = 0; i < 50; ++i) {
                    logLine("writer " + std::to_string(t) + " line " + std::to_string(i));
                }
            });
        }
    }
    ASSERT_EQ(lines.size(), 200u);
    for (const auto& line : lines) {
        EXPECT_TRUE(std::regex_match(line, std::regex(R"(.{20}writer \d line \d+\n)"))) << line;
    }
}

} // namespace
} // namespace kestrune::base
