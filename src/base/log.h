#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace kestrune::base {

// Writes "YYYY/MM/DD HH:MM:SS message" (local time) as one line on standard
// error, with a single write so lines from different threads never interleave.
void logLine(std::string_view message);

// Tests capture what the agent logs. While a capture is alive every line goes
// to its sink instead of standard error; captures do not nest.
class LogCapture {
public:
    using Sink = std::function<void(std::string_view line)>;
    explicit LogCapture(Sink sink);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
};

// "YYYY/MM/DD HH:MM:SS " for the given moment, in local time.
std::string logTimestampPrefix(std::time_t when);

} // namespace kestrune::base
