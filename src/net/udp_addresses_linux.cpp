/*
 * Words a failed UDP lookup just as lookupCause does.
 */
#include "net/udp_addresses.h"

namespace kestrune::net::udpos {

std::string lookupErrorText(const NameLookup& failed) { return lookupCause(failed); }

} // namespace kestrune::net::udpos
