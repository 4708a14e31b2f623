#pragma once

// Fixture trees for the Linux inventory readers: each test works on its own
// copy, so it may change files (times, contents, permissions) to make the
// near-copies a case needs.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "testing/paths.h"

namespace kestrune::sysinfo::testing_linux {

// A fresh copy of tests/fixtures/`name`, symbolic links copied as links.
inline std::filesystem::path copyFixtureTree(std::string_view name) {
    const std::filesystem::path copy = kestrune::testing::makeTempDir();
    std::filesystem::copy(kestrune::testing::sourcePath("tests/fixtures/" + std::string(name)), copy,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    return copy;
}

inline void writeText(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

// Sets the modification time of `path` itself, also of a symbolic link.
inline void setModificationTime(const std::filesystem::path& path, std::int64_t seconds) {
    const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Calendar time in UTC, so dates do not depend on the test machine's zone.
inline std::optional<std::tm> utc(std::time_t seconds) {
    std::tm out{};
    if (gmtime_r(&seconds, &out) == nullptr) {
        return std::nullopt;
    }
    return out;
}

} // namespace kestrune::sysinfo::testing_linux
