#include "sysinfo/disk_text.h"

#include <charconv>

#include "base/utf.h"
#include "sysinfo/json_scan.h"

namespace kestrune::sysinfo {
namespace {

// Without a byte-order mark, ASCII text in UTF-16LE shows as zero bytes at
// every odd position; a few characters are enough to tell.
bool looksLikeUtf16(std::string_view bytes) {
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        return true;
    }
    if (bytes.size() < 4 || bytes.size() % 2 != 0) {
        return false;
    }
    const std::size_t sample = bytes.size() < 64 ? bytes.size() : 64;
    for (std::size_t i = 1; i < sample; i += 2) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

// The properties selected here are the field names physicalDisksFromPowerShell looks up, so the
// two must change together.
const std::vector<std::string> kPowerShellArgs = {
    "-NoProfile", "-NonInteractive", "-Command",
    "Get-PhysicalDisk | Select-Object FriendlyName,MediaType,BusType,Size | ConvertTo-Json -Compress"};
const std::vector<std::string> kWmicArgs = {"diskdrive", "get", "Model,Size,InterfaceType,MediaType", "/format:list"};

} // namespace

std::string toolOutputText(std::string_view bytes) {
    if (!looksLikeUtf16(bytes)) {
        return std::string(bytes);
    }
    std::u16string units;
    units.reserve(bytes.size() / 2);
    // The low byte comes first: 0x41 0x00 gives U+0041. A lone last byte after a byte-order mark
    // has no partner and is left out.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                              (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    std::u16string_view view(units);
    // The mark was decoded like any other unit and would otherwise stand before the text, where
    // the JSON reader tests the first character.
    if (!view.empty() && view.front() == u'\xFEFF') {
        view.remove_prefix(1);
    }
    return base::utf16ToUtf8(view);
}

std::vector<protocol::SystemReportPhysicalDisk> physicalDisksFromPowerShell(std::string_view output) {
    std::vector<protocol::SystemReportPhysicalDisk> disks;
    const std::string_view text = trimSpace(output);
    if (text.empty()) {
        return disks;
    }
    // ConvertTo-Json prints a single disk as a bare object, so {...} becomes [{...}] and one loop
    // serves both shapes.
    const std::string array = text.front() == '[' ? std::string(text) : "[" + std::string(text) + "]";
    for (const auto& object : splitJSONArray(array)) {
        protocol::SystemReportPhysicalDisk disk;
        disk.Model = getJSONStringField(object, "FriendlyName");
        if (disk.Model.empty()) {
            continue;
        }
        disk.Name = disk.Model;
        disk.MediaType = getJSONStringField(object, "MediaType");
        disk.Interface = getJSONStringField(object, "BusType");
        disk.Size = getJSONInt64Field(object, "Size");
        disks.push_back(std::move(disk));
    }
    return disks;
}

std::vector<protocol::SystemReportPhysicalDisk> physicalDisksFromWMIC(std::string_view output) {
    // wmic ends its lines in CR LF (CR CR LF through a pipe); without the CRs
    // the blank lines between records separate the disks again, where
    // splitting the raw text would run every disk into one block.
    std::string text;
    text.reserve(output.size());
    for (const char c : output) {
        if (c != '\r') {
            text += c;
        }
    }
    std::vector<protocol::SystemReportPhysicalDisk> disks;
    std::string_view rest(text);
    while (!rest.empty()) {
        // With no blank line left, blockEnd is npos: substr takes all that remains and rest
        // becomes empty, which ends the loop.
        const auto blockEnd = rest.find("\n\n");
        const std::string_view block = trimSpace(rest.substr(0, blockEnd));
        rest = blockEnd == std::string_view::npos ? std::string_view() : rest.substr(blockEnd + 2);
        if (block.empty()) {
            continue;
        }
        protocol::SystemReportPhysicalDisk disk;
        std::string_view lines = block;
        while (!lines.empty()) {
            const auto lineEnd = lines.find('\n');
            const std::string_view line = trimSpace(lines.substr(0, lineEnd));
            lines = lineEnd == std::string_view::npos ? std::string_view() : lines.substr(lineEnd + 1);
            // Only the first '=' splits the line, so a value may contain more of them.
            const auto eq = line.find('=');
            if (eq == std::string_view::npos) {
                continue;
            }
            const std::string_view key = trimSpace(line.substr(0, eq));
            const std::string_view value = trimSpace(line.substr(eq + 1));
            if (key == "Size") {
                // A signed decimal as a whole, an explicit "+" allowed.
                const std::string_view digits =
                    value.size() > 1 && value.front() == '+' && value[1] != '-' ? value.substr(1) : value;
                // from_chars refuses a leading plus, hence the cut above: "+500" is read as "500",
                // while "+-5" stays whole and fails instead of passing as -5.
                std::int64_t size = 0;
                const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
                // An empty value, an overflow or text after the digits leaves Size at its default;
                // the disk is still listed.
                if (!digits.empty() && error == std::errc() && end == digits.data() + digits.size()) {
                    disk.Size = size;
                }
            } else if (key == "Model") {
                disk.Model = disk.Name = std::string(value);
            } else if (key == "MediaType") {
                disk.MediaType = std::string(value);
            } else if (key == "InterfaceType") {
                disk.Interface = std::string(value);
            }
        }
        if (!disk.Model.empty()) {
            disks.push_back(std::move(disk));
        }
    }
    return disks;
}

std::vector<protocol::SystemReportPhysicalDisk> getPhysicalDisksWMIC(const ToolRunner& run) {
    auto output = run("wmic", kWmicArgs);
    if (!output) {
        return {};
    }
    return physicalDisksFromWMIC(toolOutputText(*output));
}

std::vector<protocol::SystemReportPhysicalDisk> physicalDisksWith(const ToolRunner& run) {
    if (auto output = run("powershell", kPowerShellArgs)) {
        auto disks = physicalDisksFromPowerShell(toolOutputText(*output));
        // PowerShell can succeed and still name no disk, so the parsed list decides and not the
        // run alone.
        if (!disks.empty()) {
            return disks;
        }
    }
    return getPhysicalDisksWMIC(run);
}

} // namespace kestrune::sysinfo
