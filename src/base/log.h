#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kestrune::base {

// How much a line matters. Standard error shows every level alike, unless
// it is the systemd journal (see prefixJournalPriority); the level is for a
// second output (the Windows Event Log) and for the journal.
enum class LogLevel { debug, info, error };

// When standard error is a journal stream, each line starts with the
// priority journald reads off it ("<3>" error, "<6>" information, "<7>"
// debug), so the journal files lines by level and `journalctl -p err`
// shows only failures. Off by default; main turns it on under systemd.
void prefixJournalPriority(bool on);

// The prefix for `level`: "<3>", "<6>" or "<7>".
std::string_view journalPriorityPrefix(LogLevel level);

// Writes "YYYY/MM/DD HH:MM:SS message" (local time) as one line on standard
// error, with a single write so lines from different threads never interleave.
// The information level.
void logLine(std::string_view message);

// Whether a line also goes to the forwarder (see LogForwarding). A caller
// that limits how often a recurring failure reaches the Event Log still
// writes every occurrence on standard error.
enum class LogReach { everywhere, standardErrorOnly };

// The information level, reaching the forwarder only when asked to: a line
// that recurs while a backend is down (a dial, say) need not reach the Event
// Log each time.
void logLine(std::string_view message, LogReach reach);

// A failure: the same text on standard error as logLine.
void logError(std::string_view message, LogReach reach = LogReach::everywhere);

// Written only while debug lines are on (see enableDebugLog). A caller whose
// message costs something to build asks debugLogEnabled() first.
void logDebug(std::string_view message);

// Off by default; main turns it on for AGENT_LOG_LEVEL=debug.
void enableDebugLog(bool on);
bool debugLogEnabled();

// A second output: called for every line written, besides standard error (or
// a capture), with the line's level and its text as escaped for standard
// error, without the time stamp and the newline. It may run on any thread,
// several at once; lines it logs itself reach standard error only.
using LogForwarder = std::function<void(LogLevel level, std::string_view message)>;

// Installs a forwarder for its lifetime. The destructor waits for the calls
// to it in progress, so what the forwarder uses may go right after it (it
// must not run inside the forwarder). Nested ones end in reverse order; the
// inner one replaces the outer while it lives.
class LogForwarding {
public:
    explicit LogForwarding(LogForwarder forwarder);
    ~LogForwarding();
    LogForwarding(const LogForwarding&) = delete;
    LogForwarding& operator=(const LogForwarding&) = delete;

    struct Installed;

private:
    std::shared_ptr<Installed> installed_;
    std::shared_ptr<Installed> previous_;
};

// Tests capture what the agent logs. While a capture is alive every line goes
// to its sink instead of standard error; captures do not nest. A forwarder
// still gets its lines.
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
