#pragma once

// dpkg's database of packages (/var/lib/dpkg/status): paragraphs of
// "Field: value" lines separated by blank lines, continuation lines starting
// with a blank or a tab. Only the text is read here; the package dates come
// from the files dpkg keeps beside it (apps_linux.cpp).

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::sysinfo {

struct DpkgPackage {
    std::string name;
    std::string version;
    std::string maintainer;
    std::string architecture;
};

// The packages whose files are on the machine, in the file's order:
// "installed", and the two trigger states dpkg -l also shows as installed.
// Removed packages that left their configuration behind, half-installed and
// merely unpacked ones are not listed, nor paragraphs without a name.
std::vector<DpkgPackage> parseDpkgStatus(std::string_view text);

} // namespace kestrune::sysinfo
