#include "service/settings_input.h"

#include <cstdio>

namespace kestrune::service {

base::Result<InstallOptions> parseInstallOptions(std::span<const std::string_view> args) {
    InstallOptions options;
    std::set<std::string_view> seen;
    for (std::size_t position = 1; position <= args.size(); ++position) {
        const std::string_view arg = args[position - 1];
        if (arg == "--test") {
            options.testFirst = true;
            continue;
        }
        if (arg == "--settings-from-stdin") {
            options.settingsFromStdin = true;
            continue;
        }
        bool known = false;
        for (const auto& [option, variable] : kInstallSettings) {
            if (arg.substr(0, option.size()) == option) {
                known = true;
                // A value that smuggled in a second option of its own would
                // show up as a repeat.
                if (!seen.insert(option).second) {
                    return base::Error{"option " + std::string(option.substr(0, option.size() - 1)) + " given twice"};
                }
                if (arg.size() > option.size()) {
                    options.given[variable] = std::string(arg.substr(option.size()));
                }
            }
        }
        if (!known && !arg.starts_with("--")) {
            // Not even shaped like an option: most likely a value given
            // without its option, the token itself, say.
            return base::Error{"argument " + std::to_string(position) + " is not an option (see kestrune-agent help)"};
        }
        if (!known) {
            return base::Error{"unknown option " + std::string(arg.substr(0, arg.find('='))) +
                               " (see kestrune-agent help)"};
        }
    }
    return options;
}

base::Result<std::map<std::string, std::string>> parseSettingLines(std::string_view text,
                                                                   const std::set<std::string>& known) {
    std::map<std::string, std::string> settings;
    std::set<std::string> seen;
    std::size_t lineNumber = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            return base::Error{"settings line " + std::to_string(lineNumber) + " is not NAME=value"};
        }
        const std::string name(line.substr(0, equals));
        if (known.count(name) == 0) {
            return base::Error{"settings line " + std::to_string(lineNumber) + ": unknown setting " + name};
        }
        if (!seen.insert(name).second) {
            return base::Error{"setting " + name + " given twice"};
        }
        if (equals + 1 < line.size()) {
            settings[name] = std::string(line.substr(equals + 1));
        }
    }
    return settings;
}

base::Result<std::string> readStandardInput(std::size_t limit) {
    std::string text;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
        text.append(buffer, got);
        if (text.size() > limit) {
            return base::Error{"more than " + std::to_string(limit) + " bytes of settings on standard input"};
        }
    }
    if (std::ferror(stdin)) {
        return base::Error{"cannot read the settings from standard input"};
    }
    return text;
}

} // namespace kestrune::service
