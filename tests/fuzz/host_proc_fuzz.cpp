// The readers of the kernel's /proc tables, on arbitrary text. The first
// byte picks one; the rest is its input. Besides "no crash, no sanitizer
// report":
//  0 memoryFromMeminfo: the total and available amounts agree with a second
//    reading of the last MemTotal and MemAvailable lines written here, kB
//    taken as 1024 bytes (where those lines are plain decimals);
//  1 cpuInfoEntries: no more processors than blocks of lines, every text
//    one line's value;
//  2 partitionsFromMounts: only block devices and the root, and the table
//    written again as the kernel writes it (paths escaped, fields between
//    blanks) reads back the same;
//  3 inodeBoundTo (the name, a newline, then /proc/net/unix): an inode found
//    is one a line gives the name, and a line for the name put in front is
//    the one found.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "host/proc_text_linux.h"
#include "service/socket_table_linux.h"

#include "fuzz_check.h"

namespace {

namespace host = kestrune::host;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> wordsOf(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isBlank(line[i])) {
            ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && !isBlank(line[i])) {
            ++i;
        }
        if (i > start) {
            words.push_back(line.substr(start, i - start));
        }
    }
    return words;
}

// What a line "MemTotal:       16318996 kB" says: nothing for another key,
// an amount in bytes for a decimal alone or in kB, or "unclear" (an empty
// amount) for anything else under the key: a sign, other bytes after the
// digits, another unit, a number past 64 bits.
std::optional<std::optional<std::uint64_t>> meminfoAmount(std::string_view line, std::string_view key) {
    const auto words = wordsOf(line);
    if (words.empty() || words[0] != key) {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> unclear;
    if (words.size() < 2 || words.size() > 3 || (words.size() == 3 && words[2] != "kB")) {
        return unclear;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(words[1].data(), words[1].data() + words[1].size(), value);
    if (ec != std::errc{} || end != words[1].data() + words[1].size()) {
        return unclear;
    }
    if (words.size() == 3) {
        if (value > UINT64_MAX / 1024) {
            return unclear;
        }
        value *= 1024;
    }
    return std::optional<std::uint64_t>(value);
}

void checkMeminfo(std::string_view text) {
    std::istringstream in{std::string(text)};
    const auto read = host::memoryFromMeminfo(in);
    std::optional<std::optional<std::uint64_t>> total;
    std::optional<std::optional<std::uint64_t>> available;
    for (const std::string_view line : linesOf(text)) {
        if (auto amount = meminfoAmount(line, "MemTotal:")) {
            total = amount;
        }
        if (auto amount = meminfoAmount(line, "MemAvailable:")) {
            available = amount;
        }
    }
    // Compare only where the last line under a key is clear.
    if (!total || !*total) {
        return;
    }
    require(read.ok(), "a MemTotal line not read");
    require(read.value().totalBytes == **total, "MemTotal read wrongly");
    if (available && *available) {
        require(read.value().availableBytes == **available, "MemAvailable read wrongly");
    }
}

void checkCpuInfo(std::string_view text) {
    std::istringstream in{std::string(text)};
    const auto entries = host::cpuInfoEntries(in);
    std::size_t blocks = 0;
    bool inBlock = false;
    for (const std::string_view line : linesOf(text)) {
        if (line.empty()) {
            inBlock = false;
        } else if (!inBlock) {
            inBlock = true;
            ++blocks;
        }
    }
    require(entries.size() <= blocks, "more processors than blocks");
    for (const auto& entry : entries) {
        for (const std::string* field : {&entry.physicalId, &entry.coreId, &entry.modelName}) {
            require(field->find('\n') == std::string::npos, "a value across lines");
            require(field->size() <= text.size(), "a value longer than the text");
        }
    }
}

std::string escapedAsTheKernelDoes(const std::string& path) {
    std::string out;
    for (const char c : path) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            char octal[5];
            std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned char>(c));
            out += octal;
        } else {
            out += c;
        }
    }
    return out;
}

bool samePartitions(const std::vector<host::Partition>& a, const std::vector<host::Partition>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].device != b[i].device || a[i].mountPoint != b[i].mountPoint || a[i].fsType != b[i].fsType) {
            return false;
        }
    }
    return true;
}

void checkMounts(std::string_view text) {
    std::istringstream in{std::string(text)};
    const auto partitions = host::partitionsFromMounts(in);
    require(partitions.size() <= linesOf(text).size(), "more drives than lines");
    std::string table;
    for (const auto& p : partitions) {
        require(p.device.starts_with("/dev/") || p.mountPoint == "/", "a virtual file system listed");
        table += escapedAsTheKernelDoes(p.device) + " " + escapedAsTheKernelDoes(p.mountPoint) + " " + p.fsType +
                 " rw,relatime 0 0\n";
    }
    std::istringstream again(table);
    require(samePartitions(host::partitionsFromMounts(again), partitions), "the table written again reads otherwise");
}

void checkUnixTable(std::string_view input) {
    const std::size_t feed = input.find('\n');
    if (feed == std::string_view::npos) {
        return;
    }
    const std::string name(input.substr(0, feed));
    const std::string_view table = input.substr(feed + 1);
    std::istringstream in{std::string(table)};
    const unsigned long inode = kestrune::service::inodeBoundTo(in, name);
    if (inode != 0) {
        bool named = false;
        for (const std::string_view line : linesOf(table)) {
            const auto words = wordsOf(line);
            unsigned long given = 0;
            const bool digits =
                words.size() >= 8 && std::from_chars(words[6].data(), words[6].data() + words[6].size(), given).ptr ==
                                         words[6].data() + words[6].size();
            named = named || (digits && words[7] == "@" + name && given == inode);
        }
        require(named, "an inode no line gives the name");
    }
    if (name.empty() || std::any_of(name.begin(), name.end(), isBlank)) {
        return; // the table cannot hold such a name as one word
    }
    std::istringstream ahead("0000000000000000: 00000002 00000000 00010000 0001 01 4242 @" + name + "\n" +
                             std::string(table));
    require(kestrune::service::inodeBoundTo(ahead, name) == 4242, "the first line for the name not found");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
    case 0:
        checkMeminfo(rest);
        break;
    case 1:
        checkCpuInfo(rest);
        break;
    case 2:
        checkMounts(rest);
        break;
    default:
        checkUnixTable(rest);
        break;
    }
    return 0;
}
