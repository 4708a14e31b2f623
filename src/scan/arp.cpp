#include "scan/arp.h"

#include <algorithm>

namespace kestrune::scan {

const std::regex ipRegex(R"(\((\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})\))", std::regex::ECMAScript | std::regex::optimize);

void ArpCollector::add(std::string_view ip) {
    if (ip.size() >= 4 && ip.substr(0, 4) == "127.") {
        return;
    }
    // emplace reports false for an address already in the set, so a repeat keeps its first
    // position.
    if (!seen_.emplace(ip).second) {
        return;
    }
    ips_.emplace_back(ip);
}

std::vector<std::string> parseArpOutput(std::string_view output) {
    ArpCollector collector;
    for (std::cregex_iterator it(output.data(), output.data() + output.size(), ipRegex), end; it != end; ++it) {
        collector.add(std::string_view((*it)[1].first, static_cast<std::size_t>((*it)[1].length())));
    }
    return collector.take();
}

std::vector<std::string> parseProcNetArp(std::string_view table) {
    ArpCollector collector;
    bool header = true;
    while (!table.empty()) {
        const auto end = table.find('\n');
        std::string_view line = table.substr(0, end);
        table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
        if (header) {
            header = false;
            continue;
        }
        // Address, hardware type, flags, hardware address, mask, device.
        std::string_view columns[3];
        std::size_t found = 0;
        while (found < 3) {
            const auto start = line.find_first_not_of(" \t");
            if (start == std::string_view::npos) {
                break;
            }
            line.remove_prefix(start);
            const auto stop = std::min(line.find_first_of(" \t"), line.size());
            columns[found++] = line.substr(0, stop);
            line.remove_prefix(stop);
        }
        if (found == 0) {
            continue;
        }
        if (found == 3 && (columns[2] == "0x0" || columns[2] == "0")) {
            continue; // incomplete: no answer from that address yet
        }
        collector.add(columns[0]);
    }
    return collector.take();
}

} // namespace kestrune::scan
