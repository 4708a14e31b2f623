/*
 * Builds paths in two forms, the Unix one that peers take and the one the host's file API opens,
 * and offers scratch directories and whole-file reads on top.
 */
#include "testing/paths.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kestrune::testing {

std::string unixSourcePath(std::string_view relative) {
    std::string path = KESTRUNE_SOURCE_DIR;
    path += '/';
    path += relative;
    return path;
}

std::string hostPath(std::string_view unixPath) {
#ifdef _WIN32
    return "Z:" + std::string(unixPath);
#else
    return std::string(unixPath);
#endif
}

std::string sourcePath(std::string_view relative) { return hostPath(unixSourcePath(relative)); }

std::string makeTempDir() {
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    for (;;) {
        std::string dir = "/tmp/kestrune-test-" + std::to_string(stamp) + "-" + std::to_string(counter++);
        std::error_code error;
        // True only when the directory was newly created, so a name already taken leads to another
        // try with the next counter value.
        if (std::filesystem::create_directories(hostPath(dir), error)) {
            return dir;
        }
    }
}

std::string readFile(std::string_view hostFilePath) {
    // Binary mode keeps line endings as they are in the file on Windows too.
    std::ifstream in{std::string(hostFilePath), std::ios::binary};
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

} // namespace kestrune::testing
