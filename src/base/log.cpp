#include "base/log.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "base/calendar.h"

namespace kestrune::base {
namespace {

std::mutex& sinkMutex() {
    static std::mutex mutex;
    return mutex;
}

LogCapture::Sink& activeSink() {
    static LogCapture::Sink sink;
    return sink;
}

std::atomic<bool> debugEnabled{false};
std::atomic<bool> journalPriorities{false};

void writeStderr(const std::string& line) {
#ifdef _WIN32
    (void)_write(2, line.data(), static_cast<unsigned>(line.size()));
#else
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(2, data, left);
        if (n <= 0) {
            return;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
#endif
}

} // namespace

// One installed forwarder and the calls to it in progress, which its
// LogForwarding waits for. Each installation counts its own calls: a wait
// for "no call to anything" could last as long as lines keep coming.
struct LogForwarding::Installed {
    LogForwarder forwarder;
    std::size_t calls = 0; // guarded by Forwarding::mutex
};

namespace {

// Calls run outside the lock, so lines from many threads forward at once and
// a slow forwarder holds up nobody's standard error. The flag spares the
// lock when nothing forwards, which is most of the time.
struct Forwarding {
    std::mutex mutex;
    std::condition_variable callsEnded;
    std::shared_ptr<LogForwarding::Installed> current; // guarded by mutex
    std::atomic<bool> installed{false};
};

Forwarding& forwarding() {
    static Forwarding state;
    return state;
}

// Set while this thread runs the forwarder: a line it logs then stays on
// standard error instead of being forwarded again, and again.
thread_local bool insideForwarder = false;

void forward(LogLevel level, std::string_view message) {
    Forwarding& state = forwarding();
    if (insideForwarder || !state.installed.load(std::memory_order_acquire)) {
        return;
    }
    // Gives up this call's hold on the installation before its LogForwarding
    // can see the call ended, so the forwarder and what it holds are
    // destroyed by the LogForwarding, never later on this thread.
    struct Call {
        Forwarding& state;
        std::shared_ptr<LogForwarding::Installed> installed;
        ~Call() {
            if (!installed) {
                return;
            }
            insideForwarder = false;
            std::lock_guard lock(state.mutex);
            const bool last = --installed->calls == 0;
            installed.reset();
            if (last) {
                state.callsEnded.notify_all();
            }
        }
    } call{state, nullptr};
    {
        std::lock_guard lock(state.mutex);
        if (!state.current) {
            return;
        }
        call.installed = state.current;
        ++call.installed->calls;
    }
    insideForwarder = true;
    try {
        call.installed->forwarder(level, message);
    } catch (const std::exception& e) {
        // Standard error still has the line; only its copy is lost.
        logLine(std::string("log: forwarding failed: ") + e.what());
    } catch (...) {
        logLine("log: forwarding failed: unknown exception");
    }
}

} // namespace

std::string logTimestampPrefix(std::time_t when) {
    const std::tm local = localCalendar(when).value_or(std::tm{});
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S ", &local);
    return buffer;
}

namespace {

// Messages carry text from peers (a close reason, a server's error): a
// control character in it must not start a line of its own or steer a
// terminal, so it is written as an escape.
std::string escaped(std::string_view message) {
    if (!message.empty() && message.back() == '\n') {
        message.remove_suffix(1);
    }
    std::string text;
    text.reserve(message.size());
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char c : message) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            text.append("\\n");
        } else if (c == '\r') {
            text.append("\\r");
        } else if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
            text.append("\\x");
            text.push_back(kHex[byte >> 4]);
            text.push_back(kHex[byte & 0xf]);
        } else {
            text.push_back(c);
        }
    }
    return text;
}

void write(LogLevel level, std::string_view message, LogReach reach) {
    const std::string text = escaped(message);
    std::string line;
    if (journalPriorities.load(std::memory_order_relaxed)) {
        line = journalPriorityPrefix(level);
    }
    line.append(logTimestampPrefix(std::time(nullptr)));
    line.append(text);
    line.push_back('\n');
    {
        std::lock_guard lock(sinkMutex());
        if (activeSink()) {
            activeSink()(line);
        } else {
            writeStderr(line);
        }
    }
    if (reach == LogReach::everywhere) {
        forward(level, text);
    }
}

} // namespace

void logLine(std::string_view message) { write(LogLevel::info, message, LogReach::everywhere); }

void logLine(std::string_view message, LogReach reach) { write(LogLevel::info, message, reach); }

void logError(std::string_view message, LogReach reach) { write(LogLevel::error, message, reach); }

void logDebug(std::string_view message) {
    if (debugLogEnabled()) {
        write(LogLevel::debug, message, LogReach::everywhere);
    }
}

void enableDebugLog(bool on) { debugEnabled.store(on, std::memory_order_relaxed); }

bool debugLogEnabled() { return debugEnabled.load(std::memory_order_relaxed); }

void prefixJournalPriority(bool on) { journalPriorities.store(on, std::memory_order_relaxed); }

std::string_view journalPriorityPrefix(LogLevel level) {
    switch (level) {
    case LogLevel::error:
        return "<3>";
    case LogLevel::debug:
        return "<7>";
    case LogLevel::info:
        break;
    }
    return "<6>";
}

LogForwarding::LogForwarding(LogForwarder forwarder)
    : installed_(std::make_shared<Installed>(Installed{std::move(forwarder), 0})) {
    Forwarding& state = forwarding();
    std::lock_guard lock(state.mutex);
    previous_ = std::exchange(state.current, installed_);
    state.installed.store(true, std::memory_order_release);
}

LogForwarding::~LogForwarding() {
    Forwarding& state = forwarding();
    std::unique_lock lock(state.mutex);
    if (state.current == installed_) {
        state.current = std::move(previous_);
    }
    state.installed.store(state.current != nullptr, std::memory_order_release);
    state.callsEnded.wait(lock, [&] { return installed_->calls == 0; });
}

LogCapture::LogCapture(Sink sink) {
    std::lock_guard lock(sinkMutex());
    activeSink() = std::move(sink);
}

LogCapture::~LogCapture() {
    std::lock_guard lock(sinkMutex());
    activeSink() = nullptr;
}

} // namespace kestrune::base
