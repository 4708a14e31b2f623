#include "sysinfo/unit_files.h"

#include "base/text.h"
#include "sysinfo/json_scan.h"

namespace kestrune::sysinfo {
namespace {

// The logical lines of a unit file: continuations joined with a blank,
// comment lines inside a continuation dropped, as systemd does.
std::vector<std::string> logicalLines(std::string_view text) {
    std::vector<std::string> lines;
    std::string pending;
    bool continuing = false;
    base::LineReader reader(text);
    for (std::string_view line; reader.next(line);) {
        const std::string_view trimmed = trimSpace(line);
        if (continuing && !trimmed.empty() && (trimmed.front() == '#' || trimmed.front() == ';')) {
            continue;
        }
        // Tested on the untrimmed line, so a backslash with blanks after it does not continue the
        // line.
        if (!line.empty() && line.back() == '\\') {
            pending.append(line.substr(0, line.size() - 1));
            pending += ' ';
            continuing = true;
            continue;
        }
        pending.append(line);
        lines.push_back(std::move(pending));
        // A moved-from string has an unspecified value, so it is emptied before the next line is
        // appended.
        pending.clear();
        continuing = false;
    }
    // Text that ends on a continuation still yields its last line.
    if (!pending.empty()) {
        lines.push_back(std::move(pending));
    }
    return lines;
}

std::string_view unitPrefix(std::string_view unitName) {
    const std::size_t at = unitName.find('@');
    if (at != std::string_view::npos) {
        return unitName.substr(0, at);
    }
    // The last dot counts: "a.b.service" gives "a.b".
    const std::size_t dot = unitName.rfind('.');
    return dot == std::string_view::npos ? unitName : unitName.substr(0, dot);
}

std::string_view unitInstance(std::string_view unitName) {
    const std::size_t at = unitName.find('@');
    if (at == std::string_view::npos) {
        return {};
    }
    const std::size_t dot = unitName.rfind('.');
    const std::size_t end = (dot == std::string_view::npos || dot < at) ? unitName.size() : dot;
    return unitName.substr(at + 1, end - at - 1);
}

// Undoes systemd's name escaping: "-" stands for "/" and "\xNN" for a byte.
std::string unescapeUnitName(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '-') {
            out += '/';
        } else if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
                   base::hexDigitValue(text[i + 2]) >= 0 && base::hexDigitValue(text[i + 3]) >= 0) {
            out += static_cast<char>(base::hexDigitValue(text[i + 2]) * 16 + base::hexDigitValue(text[i + 3]));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

void applyUnitFile(std::string_view text, UnitSettings& settings) {
    std::string section;
    for (const auto& raw : logicalLines(text)) {
        const std::string_view line = trimSpace(raw);
        if (line.empty() || line.front() == '#' || line.front() == ';') {
            continue;
        }
        if (line.front() == '[') {
            const std::size_t close = line.find(']');
            // A header without "]" leaves no section, so the assignments below it are ignored
            // until the next header.
            section = close == std::string_view::npos ? std::string() : std::string(line.substr(1, close - 1));
            continue;
        }
        // Splits at the first "=", so a value such as "/bin/x --a=b" stays whole.
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        const std::string_view key = trimSpace(line.substr(0, equals));
        std::string value(trimSpace(line.substr(equals + 1)));
        if (section == "Unit" && key == "Description") {
            settings.description = std::move(value);
        } else if (section == "Service" && key == "ExecStart") {
            if (value.empty()) {
                settings.execStart.clear();
            } else {
                settings.execStart.push_back(std::move(value));
            }
        } else if (section == "Service" && key == "User") {
            settings.user = std::move(value);
        }
    }
}

std::string commandLineOf(const std::vector<std::string>& execStart) {
    if (execStart.empty()) {
        return {};
    }
    std::string_view command = execStart.front();
    bool ownName = false;
    while (!command.empty() && (command.front() == '-' || command.front() == '@' || command.front() == ':' ||
                                command.front() == '+' || command.front() == '!')) {
        ownName = ownName || command.front() == '@';
        command.remove_prefix(1);
    }
    command = trimSpace(command);
    if (!ownName) {
        return std::string(command);
    }
    const std::size_t programEnd = command.find_first_of(" \t");
    if (programEnd == std::string_view::npos) {
        return std::string(command);
    }
    const std::string_view rest = trimSpace(command.substr(programEnd));
    const std::size_t nameEnd = rest.find_first_of(" \t");
    const std::string_view arguments =
        nameEnd == std::string_view::npos ? std::string_view() : trimSpace(rest.substr(nameEnd));
    std::string line(command.substr(0, programEnd));
    if (!arguments.empty()) {
        line += ' ';
        line.append(arguments);
    }
    return line;
}

std::string expandUnitSpecifiers(std::string_view text, std::string_view unitName) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A lone "%" at the very end has no specifier after it and is copied.
        if (text[i] != '%' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        const char specifier = text[i + 1];
        switch (specifier) {
        case '%':
            out += '%';
            break;
        case 'n':
            out.append(unitName);
            break;
        // Unlike %p, this keeps the instance: "getty@tty1" rather than "getty".
        case 'N': {
            const std::size_t dot = unitName.rfind('.');
            out.append(dot == std::string_view::npos ? unitName : unitName.substr(0, dot));
            break;
        }
        case 'p':
            out.append(unitPrefix(unitName));
            break;
        case 'P':
            out += unescapeUnitName(unitPrefix(unitName));
            break;
        case 'i':
            out.append(unitInstance(unitName));
            break;
        case 'I':
            out += unescapeUnitName(unitInstance(unitName));
            break;
        default:
            out += '%';
            out += specifier;
            break;
        }
        // Steps over the specifier character, so "%%n" yields a literal "%n" and is not expanded
        // again.
        ++i;
    }
    return out;
}

} // namespace kestrune::sysinfo
