#include "sysinfo/json_scan.h"

#include <limits>
#include <optional>

namespace kestrune::sysinfo {

namespace {

// The trimmed text after the first `"name":`, wherever it stands (nested
// objects and string values included: the outputs scanned here never put a
// member name inside a value, and a plain search keeps the scanner tiny).
std::optional<std::string_view> afterMember(std::string_view object, std::string_view name) {
    std::string needle;
    needle.reserve(name.size() + 3);
    needle += '"';
    needle += name;
    needle += "\":";
    const auto at = object.find(needle);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    return trimSpace(object.substr(at + needle.size()));
}

} // namespace

std::string_view trimSpace(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::vector<std::string> splitJSONArray(std::string_view text) {
    std::vector<std::string> objects;
    text = trimSpace(text);
    if (text.empty() || text.front() != '[') {
        return objects;
    }
    const bool longerThanBracket = text.size() > 1;
    text.remove_prefix(1);
    if (longerThanBracket && text.back() == ']') {
        text.remove_suffix(1);
    }
    // Braces are ASCII, so walking bytes finds the same braces a walk over
    // UTF-8 characters would: no multi-byte sequence contains 0x7B or 0x7D.
    long depth = 0;
    constexpr std::size_t kNoStart = std::string_view::npos;
    std::size_t start = kNoStart;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '{') {
            if (depth == 0) {
                start = i;
            }
            ++depth;
        } else if (text[i] == '}') {
            if (depth == 1 && start != kNoStart) {
                objects.emplace_back(text.substr(start, i - start + 1));
                start = kNoStart;
            }
            --depth;
        }
    }
    return objects;
}

std::string getJSONStringField(std::string_view object, std::string_view name) {
    const auto rest = afterMember(object, name);
    if (!rest || rest->empty() || rest->front() != '"') {
        return {};
    }
    const auto value = rest->substr(1);
    const auto close = value.find('"');
    if (close == std::string_view::npos) {
        return {};
    }
    return std::string(value.substr(0, close));
}

std::int64_t getJSONInt64Field(std::string_view object, std::string_view name) {
    const auto rest = afterMember(object, name);
    if (!rest) {
        return 0;
    }
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (const char c : *rest) {
        if (c < '0' || c > '9') {
            break;
        }
        const int digit = c - '0';
        if (value > (largest - digit) / 10) {
            value = largest;
            continue; // keep consuming the run; the value stays saturated
        }
        value = value * 10 + digit;
    }
    return value;
}

} // namespace kestrune::sysinfo
