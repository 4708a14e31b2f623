#include "net/udp_addresses.h"

#include <system_error>

namespace kestrune::net::udpos {

std::string socketErrorText(int code) { return std::system_category().message(code); }

std::string lookupErrorText(const NameLookup& failed) { return lookupCause(failed); }

} // namespace kestrune::net::udpos
