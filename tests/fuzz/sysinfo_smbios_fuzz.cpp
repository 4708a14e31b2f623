// Feeds arbitrary bytes to the SMBIOS walker, both as a bare structure table
// and in the firmware-table layout with its length header: neither may read
// out of bounds, overflow or throw, whatever the lengths and string numbers
// claim.

#include <cstddef>
#include <cstdint>
#include <span>

#include "sysinfo/smbios.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    (void)kestrune::sysinfo::extractMemoryDevicesFromSMBIOS(bytes);
    (void)kestrune::sysinfo::memoryDevicesFromRawSMBIOS(bytes);
    return 0;
}
