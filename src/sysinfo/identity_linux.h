#pragma once

#include <string_view>

#include "sysinfo/collectors.h"
#include "sysinfo/files_linux.h"

namespace kestrune::sysinfo {

// A Linux machine joins no workgroup; its domain is the rest of a host name
// that has dots, else the domain etc/hosts gives the host, else the
// resolver's domain or first search domain (etc/resolv.conf).
DomainInfo domainInfoUnder(const FsPath& root, std::string_view hostName);

} // namespace kestrune::sysinfo
