/*
 * Builds the rpm query and turns its output into package records. The query format and the parser
 * are a pair: fields are picked by position, so a tag added, removed or moved in one needs the
 * same change in the other.
 */
#include "sysinfo/rpm_query.h"

#include <charconv>

#include "base/text.h"

namespace kestrune::sysinfo {
namespace {

constexpr std::string_view kUnset = "(none)";

// Empty fields are kept so that later positions do not shift: two tabs in a row yield an empty
// field between them.
std::vector<std::string_view> splitTabs(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        if (tab == std::string_view::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

std::string unlessUnset(std::string_view value) { return value == kUnset ? std::string() : std::string(value); }

} // namespace

std::vector<std::string> rpmQueryArgs() {
    // The doubled backslashes pass \t and \n to rpm as escapes, which it expands itself.
    return {"-qa", "--queryformat",
            "%{NAME}\\t%{EPOCH}\\t%{VERSION}\\t%{RELEASE}\\t%{ARCH}\\t%{VENDOR}\\t%{INSTALLTIME}\\n"};
}

std::vector<InstalledPackage> parseRpmQuery(std::string_view output) {
    std::vector<InstalledPackage> packages;
    base::LineReader lines(output);
    for (std::string_view line; lines.next(line);) {
        const auto fields = splitTabs(line);
        if (fields.size() < 7 || fields[0].empty() || fields[0] == "gpg-pubkey") {
            continue;
        }
        InstalledPackage package;
        package.name = std::string(fields[0]);
        const std::string epoch = unlessUnset(fields[1]);
        // Epoch 0 counts as unset: epoch 2, version 1.4 and release 3 give "2:1.4-3", while epoch
        // 0 gives "1.4-3".
        if (!epoch.empty() && epoch != "0") {
            package.version = epoch + ":";
        }
        package.version += std::string(fields[2]);
        if (const std::string release = unlessUnset(fields[3]); !release.empty()) {
            package.version += "-" + release;
        }
        package.architecture = unlessUnset(fields[4]);
        package.publisher = unlessUnset(fields[5]);
        std::int64_t seconds = 0;
        const std::string_view time = fields[6];
        auto [ptr, ec] = std::from_chars(time.data(), time.data() + time.size(), seconds);
        // The whole field must be a number; otherwise the package is still listed, with its
        // install time left unset.
        if (ec == std::errc{} && ptr == time.data() + time.size()) {
            package.installedAt = seconds;
        }
        packages.push_back(std::move(package));
    }
    return packages;
}

} // namespace kestrune::sysinfo
