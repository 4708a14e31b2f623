/*
 * Reads dpkg's status text line by line into one Paragraph at a time. Field lines fill it, and a
 * blank line or the end of the text hands it to finish, which keeps the package if its name and
 * status qualify and empties the Paragraph for the next one.
 */
#include "sysinfo/dpkg_status.h"

#include "base/text.h"
#include "sysinfo/json_scan.h"

namespace kestrune::sysinfo {
namespace {

// The third word of "want flag state".
bool filesPresent(std::string_view status) {
    std::size_t start = 0;
    std::string_view words[3];
    int count = 0;
    while (count < 3) {
        while (start < status.size() && (status[start] == ' ' || status[start] == '\t')) {
            ++start;
        }
        if (start >= status.size()) {
            break;
        }
        std::size_t end = start;
        while (end < status.size() && status[end] != ' ' && status[end] != '\t') {
            ++end;
        }
        words[count++] = status.substr(start, end - start);
        start = end;
    }
    // "install ok installed" passes on its third word and "deinstall ok config-files" does not; a
    // missing or shorter status counts as not present.
    if (count < 3) {
        return false;
    }
    return words[2] == "installed" || words[2] == "triggers-pending" || words[2] == "triggers-awaited";
}

struct Paragraph {
    DpkgPackage package;
    std::string status;
    bool any = false;
};

void finish(Paragraph& paragraph, std::vector<DpkgPackage>& out) {
    if (paragraph.any && !paragraph.package.name.empty() && filesPresent(paragraph.status)) {
        out.push_back(std::move(paragraph.package));
    }
    // The reset keeps values of this paragraph from showing up in a later one that lacks the
    // field.
    paragraph = Paragraph{};
}

} // namespace

std::vector<DpkgPackage> parseDpkgStatus(std::string_view text) {
    std::vector<DpkgPackage> packages;
    Paragraph paragraph;
    base::LineReader lines(text);
    for (std::string_view line; lines.next(line);) {
        if (trimSpace(line).empty()) {
            finish(paragraph, packages);
            continue;
        }
        // Continuation lines only extend multi-line fields (descriptions,
        // conffiles), none of which is read.
        if (line.front() == ' ' || line.front() == '\t') {
            // Without this skip, a description line such as " Version: 2" would overwrite the real
            // field.
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        // The first colon ends the field name, so "Version: 1:2.3-4" keeps its epoch and gives
        // "1:2.3-4".
        const std::string_view field = trimSpace(line.substr(0, colon));
        std::string value(trimSpace(line.substr(colon + 1)));
        paragraph.any = true;
        if (base::equalsIgnoringCase(field, "Package")) {
            paragraph.package.name = std::move(value);
        } else if (base::equalsIgnoringCase(field, "Version")) {
            paragraph.package.version = std::move(value);
        } else if (base::equalsIgnoringCase(field, "Maintainer")) {
            paragraph.package.maintainer = std::move(value);
        } else if (base::equalsIgnoringCase(field, "Architecture")) {
            paragraph.package.architecture = std::move(value);
        } else if (base::equalsIgnoringCase(field, "Status")) {
            paragraph.status = std::move(value);
        }
    }
    // The last paragraph may end without a blank line. If it had one, the Paragraph is already
    // empty and nothing is added twice.
    finish(paragraph, packages);
    return packages;
}

} // namespace kestrune::sysinfo
