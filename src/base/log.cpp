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
    line.append(message);
    if (line.empty() || line.back() != '\n') {
        line.push_back('\n');
    }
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
