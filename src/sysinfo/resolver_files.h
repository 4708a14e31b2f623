#pragma once

// The host's DNS domain as the resolver's own files give it, without asking
// a name server: the canonical name /etc/hosts lists for the host (what
// "hostname -d" answers on a machine that names itself there) and the
// domain or search list of /etc/resolv.conf.

#include <string>
#include <string_view>

namespace kestrune::sysinfo {

// The domain part of the first name of the first hosts line that lists
// `hostName` (letter case ignored), when that name is the host name followed
// by a dot and a domain; empty otherwise.
std::string domainFromHosts(std::string_view hosts, std::string_view hostName);

// The "domain" or the first "search" entry, whichever comes last (the two
// replace each other); a trailing dot removed. Empty when there is neither.
std::string domainFromResolvConf(std::string_view resolvConf);

} // namespace kestrune::sysinfo
