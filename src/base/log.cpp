#include "base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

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

std::string logTimestampPrefix(std::time_t when) {
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &when);
#else
    localtime_r(&when, &local);
#endif
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S ", &local);
    return buffer;
}

void logLine(std::string_view message) {
    std::string line = logTimestampPrefix(std::time(nullptr));
    // Messages carry text from peers (a close reason, a server's error): a
    // control character in it must not start a line of its own or steer a
    // terminal, so it is written as an escape.
    if (!message.empty() && message.back() == '\n') {
        message.remove_suffix(1);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char c : message) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            line.append("\\n");
        } else if (c == '\r') {
            line.append("\\r");
        } else if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
            line.append("\\x");
            line.push_back(kHex[byte >> 4]);
            line.push_back(kHex[byte & 0xf]);
        } else {
            line.push_back(c);
        }
    }
    line.push_back('\n');
    std::lock_guard lock(sinkMutex());
    if (activeSink()) {
        activeSink()(line);
        return;
    }
    writeStderr(line);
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
