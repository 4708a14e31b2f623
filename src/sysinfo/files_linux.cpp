#include "sysinfo/files_linux.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/unique_fd.h"
#include "sysinfo/json_scan.h"

namespace kestrune::sysinfo {
namespace {} // namespace

FsPath underRoot(const FsPath& root, std::string_view absolute) { return root / FsPath(absolute).relative_path(); }

base::Result<std::string> readWholeFile(const FsPath& path) {
    const os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return base::Error{"read " + path.string() + ": " + std::strerror(errno)};
    }
    // /proc and sysfs report sizes of 0 or 4096 whatever they hold, so the
    // file is read to its end rather than to its stated size.
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0) {
            return text;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return base::Error{"read " + path.string() + ": " + std::strerror(errno)};
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string readAttribute(const FsPath& path) {
    auto text = readWholeFile(path);
    // A file that cannot be read looks the same to the caller as an empty one.
    if (!text) {
        return {};
    }
    return std::string(trimSpace(text.value()));
}

std::optional<std::uint64_t> readNumberAttribute(const FsPath& path) { return numberAttributeOf(readAttribute(path)); }

std::optional<std::uint64_t> numberAttributeOf(std::string_view content) {
    std::string_view digits = trimSpace(content);
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.remove_prefix(2);
        base = 16;
    }
    std::uint64_t value = 0;
    const char* end = digits.data() + digits.size();
    auto [ptr, ec] = std::from_chars(digits.data(), end, value, base);
    if (digits.empty() || ec != std::errc{} || ptr != end) {
        return std::nullopt;
    }
    return value;
}

std::vector<std::string> directoryNames(const FsPath& dir) {
    std::vector<std::string> names;
    std::error_code error;
    std::filesystem::directory_iterator it(dir, error);
    if (error) {
        return names;
    }
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) {
            break;
        }
        names.push_back(it->path().filename().string());
    }
    // Directory iteration has no set order. The sort is by character, so "sda10" comes before
    // "sda2".
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<FsPath> linkTargetUnderRoot(const FsPath& root, const FsPath& link) {
    std::error_code error;
    const FsPath target = std::filesystem::read_symlink(link, error);
    if (error) {
        return std::nullopt;
    }
    // An absolute target would lead out of the tree, so "/usr/b" becomes "/r/usr/b" below "/r"; a
    // relative one counts from the link's own folder.
    if (target.is_absolute()) {
        return root / target.relative_path();
    }
    return link.parent_path() / target;
}

std::optional<std::int64_t> entryModificationTime(const FsPath& path) {
    struct stat info {};
    // lstat gives the time of a link itself, not of what it points to.
    if (::lstat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(info.st_mtime);
}

bool isSymlink(const FsPath& path) {
    std::error_code error;
    return std::filesystem::is_symlink(std::filesystem::symlink_status(path, error));
}

bool entryExists(const FsPath& path) {
    std::error_code error;
    // The status is taken without following links, so a dangling link exists; an entry that cannot
    // be examined counts as absent.
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

} // namespace kestrune::sysinfo
