// Feeds arbitrary datagrams to the SNMP response decoder and formats every
// value it yields: neither may read out of bounds, overflow or throw.

#include <cstddef>
#include <cstdint>
#include <span>

#include "check/snmp_ber.h"
#include "check/snmp_value.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto response = kestrune::check::decodeResponse(std::span(data, size));
    if (response) {
        for (const auto& binding : response->bindings) {
            (void)kestrune::check::pduValueToString(binding);
        }
    }
    return 0;
}
