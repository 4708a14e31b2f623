#include "sysinfo/asound_cards.h"

#include "sysinfo/json_scan.h"

namespace kestrune::sysinfo {

std::vector<std::string> parseSoundCards(std::string_view cards) {
    std::vector<std::string> names;
    std::size_t pos = 0;
    while (pos < cards.size()) {
        std::size_t end = cards.find('\n', pos);
        if (end == std::string_view::npos) {
            end = cards.size();
        }
        const std::string_view line = trimSpace(cards.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line.front() < '0' || line.front() > '9') {
            continue; // a long-name line, or the no-card notice
        }
        const std::size_t bracket = line.find("]: ");
        if (bracket == std::string_view::npos) {
            continue;
        }
        std::string_view name = line.substr(bracket + 3);
        if (const std::size_t dash = name.find(" - "); dash != std::string_view::npos) {
            name = name.substr(dash + 3);
        }
        name = trimSpace(name);
        if (!name.empty()) {
            names.emplace_back(name);
        }
    }
    return names;
}

} // namespace kestrune::sysinfo
