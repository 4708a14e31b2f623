/*
 * Words a failed UDP lookup with the full Windows message for its code.
 */
#include "net/udp_addresses.h"

#include "net/socket_error.h"

namespace kestrune::net::udpos {

std::string lookupErrorText(const NameLookup& failed) { return socketErrorText(failed.failure, SocketWording::System); }

} // namespace kestrune::net::udpos
