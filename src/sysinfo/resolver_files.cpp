/*
 * Finds the host's DNS domain in the text of a hosts file or a resolv.conf that the caller passes
 * in. Both parsers work the same way: a line walker cuts off comments and outer blanks, a splitter
 * yields views into the input, and just the chosen name is copied out. They differ in which line
 * decides: the first match in hosts, the last one in resolv.conf.
 */
#include "sysinfo/resolver_files.h"

#include <vector>

#include "base/text.h"
#include "sysinfo/json_scan.h"

namespace kestrune::sysinfo {
namespace {

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) {
            ++pos;
        }
        std::size_t end = pos;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t') {
            ++end;
        }
        if (end > pos) {
            out.push_back(line.substr(pos, end - pos));
        }
        pos = end;
    }
    return out;
}

// Each line without its comment ("#", and ";" in resolv.conf) and line end.
template <class Visit>
void forEachLine(std::string_view text, std::string_view commentMarks, Visit visit) {
    base::LineReader lines(text);
    for (std::string_view line; lines.next(line);) {
        if (const std::size_t comment = line.find_first_of(commentMarks); comment != std::string_view::npos) {
            line = line.substr(0, comment);
        }
        visit(trimSpace(line));
    }
}

std::string withoutTrailingDot(std::string_view name) {
    if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    return std::string(name);
}

} // namespace

std::string domainFromHosts(std::string_view hosts, std::string_view hostName) {
    if (hostName.empty()) {
        return {};
    }
    std::string domain;
    bool found = false;
    forEachLine(hosts, "#", [&](std::string_view line) {
        // The walker has no early stop, so lines after the deciding one are skipped here.
        if (found) {
            return;
        }
        const auto fields = words(line);
        if (fields.size() < 2) {
            return;
        }
        for (std::size_t i = 1; i < fields.size(); ++i) {
            if (!base::equalsIgnoringCase(fields[i], hostName)) {
                continue;
            }
            // Set before the domain test: a first match without a domain ends the search with an
            // empty result.
            found = true;
            const std::string_view canonical = fields[1];
            // The length test keeps the index in range and turns down "web." with nothing behind
            // the dot. For host "web", "web.example.org" has 15 characters, more than 4, and a dot
            // at index 3, which leaves "example.org".
            if (canonical.size() > hostName.size() + 1 && canonical[hostName.size()] == '.' &&
                base::equalsIgnoringCase(canonical.substr(0, hostName.size()), hostName)) {
                domain = withoutTrailingDot(canonical.substr(hostName.size() + 1));
            }
            return;
        }
    });
    return domain;
}

std::string domainFromResolvConf(std::string_view resolvConf) {
    std::string domain;
    forEachLine(resolvConf, "#;", [&](std::string_view line) {
        const auto fields = words(line);
        // A bare keyword without a value leaves an earlier domain standing.
        if (fields.size() >= 2 && (fields[0] == "domain" || fields[0] == "search")) {
            domain = withoutTrailingDot(fields[1]);
        }
    });
    return domain;
}

} // namespace kestrune::sysinfo
