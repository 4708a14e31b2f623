#include "service/env_file_linux.h"

#include <string_view>

namespace kestrune::service {

base::Result<std::string> quoteEnvValue(const std::string& value) {
    if (value.find_first_of("\r\n") != std::string::npos) {
        return base::Error{"value contains a line break"};
    }
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

std::map<std::string, std::string> parseEnvironment(const std::string& content) {
    std::map<std::string, std::string> environment;
    std::size_t at = 0;
    while (at < content.size()) {
        std::size_t end = content.find('\n', at);
        if (end == std::string::npos) {
            end = content.size();
        }
        const std::string_view line(content.data() + at, end - at);
        at = end + 1;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos || equals == 0 || line.substr(0, 1) == "#") {
            continue;
        }
        std::string_view raw = line.substr(equals + 1);
        std::string value;
        if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
            raw = raw.substr(1, raw.size() - 2);
            for (std::size_t i = 0; i < raw.size(); ++i) {
                if (raw[i] == '\\' && i + 1 < raw.size()) {
                    ++i;
                }
                value += raw[i];
            }
        } else {
            value = std::string(raw);
        }
        environment[std::string(line.substr(0, equals))] = value;
    }
    return environment;
}

} // namespace kestrune::service
