/*
 * Builds the texts for UDP peers and for lookups cut short.
 */
#include "net/udp_addresses.h"

namespace kestrune::net::udpos {

std::string lookupCutShort(const std::string& host, bool stopped) {
    return "lookup " + host + ": " + (stopped ? "cancelled" : "timed out");
}

std::string addressText(const IpAddress& address, std::uint16_t port) {
    // Works on a copy, since clearing the scope id is what drops the zone from the text.
    IpAddress unzoned = address;
    unzoned.scopeId = 0;
    const std::string ip = unzoned.text();
    return (address.isV4() ? ip : "[" + ip + "]") + ":" + std::to_string(port);
}

} // namespace kestrune::net::udpos
