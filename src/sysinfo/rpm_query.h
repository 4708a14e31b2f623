#pragma once

// The RPM database as "rpm -qa" prints it with a query format of our own:
// one package a line, fields separated by tabs, so no value (a vendor with
// blanks, a version with a dash) can be cut in the wrong place.

#include <string>
#include <string_view>
#include <vector>

#include "sysinfo/package_list.h"

namespace kestrune::sysinfo {

// The arguments for /usr/bin/rpm.
std::vector<std::string> rpmQueryArgs();

// The packages of that output, in its order. Lines with too few fields are
// passed over, and so are the "gpg-pubkey" entries, which are signing keys
// the database stores as packages. An unset epoch or vendor reads "(none)".
std::vector<InstalledPackage> parseRpmQuery(std::string_view output);

} // namespace kestrune::sysinfo
