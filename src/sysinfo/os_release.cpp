/*
 * Turns the text of an os-release file into a map of its assignments and picks the name to display
 * from that map. Parsing goes line by line: the key is checked first, then the value is unquoted
 * and stored. Choosing the name works on the map alone, where a missing key and an empty value
 * count the same.
 */
#include "sysinfo/os_release.h"

#include "sysinfo/json_scan.h"

namespace kestrune::sysinfo {
namespace {

// The key is not trimmed, so a blank before the equals sign, as in "NAME =x", makes the whole line
// be passed over.
bool isVariableName(std::string_view key) {
    if (key.empty() || (key.front() >= '0' && key.front() <= '9')) {
        return false;
    }
    for (char c : key) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!letter && !(c >= '0' && c <= '9') && c != '_') {
            return false;
        }
    }
    return true;
}

std::string unquoteValue(std::string_view value) {
    // Between single quotes a backslash is an ordinary character, so nothing is decoded. The size
    // test keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
        return std::string(value.substr(1, value.size() - 2));
    }
    const bool doubleQuoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
    if (doubleQuoted) {
        value = value.substr(1, value.size() - 2);
    }
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept. Within double quotes \$
        // becomes $, while \n stays as two characters.
        if (value[i] == '\\' && i + 1 < value.size()) {
            const char next = value[i + 1];
            // Unquoted, a backslash escapes any character, as in the shell.
            if (!doubleQuoted || next == '"' || next == '\\' || next == '$' || next == '`') {
                out += next;
                ++i;
                continue;
            }
        }
        out += value[i];
    }
    return out;
}

std::string field(const std::map<std::string, std::string>& fields, const char* key) {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
}

} // namespace

std::map<std::string, std::string> parseOsRelease(std::string_view text) {
    std::map<std::string, std::string> fields;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = trimSpace(text.substr(pos, end - pos));
        // Moved on before the checks below, because their continue would otherwise read the same
        // line forever.
        pos = end + 1;
        if (line.empty() || line.front() == '#') {
            continue;
        }
        // The first equals sign splits the line, so "A=b=c" gives the value "b=c".
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        const std::string_view key = line.substr(0, equals);
        if (!isVariableName(key)) {
            continue;
        }
        fields[std::string(key)] = unquoteValue(line.substr(equals + 1));
    }
    return fields;
}

std::string osDisplayName(const std::map<std::string, std::string>& fields) {
    if (std::string pretty = field(fields, "PRETTY_NAME"); !pretty.empty()) {
        return pretty;
    }
    std::string name = field(fields, "NAME");
    if (name.empty()) {
        return {};
    }
    if (const std::string version = field(fields, "VERSION"); !version.empty()) {
        name += " " + version;
    }
    return name;
}

} // namespace kestrune::sysinfo
