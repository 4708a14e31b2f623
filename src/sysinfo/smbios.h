#pragma once

// The memory devices (type 17) of an SMBIOS structure table. Platform
// neutral: the Windows collector feeds it the firmware table, tests feed it
// captured tables. Every read is bounds-checked, so any byte string is safe
// input.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/types.h"

namespace kestrune::sysinfo {

using ByteSpan = std::span<const std::uint8_t>;

// The name of an SMBIOS memory type code; empty for reserved and unknown
// codes.
std::string getMemoryType(std::uint8_t code);

// The texts of a structure's string set, in order (string number n is
// element n - 1). Stops at the double zero; bytes after the last zero are
// not a string.
std::vector<std::string> parseSMBIOStrings(ByteSpan strings);

// One module from a type-17 formatted area and its string set; none for an
// empty slot or an area shorter than 27 bytes.
std::optional<protocol::SystemReportRAMModule> parseSMBIOSType17(ByteSpan formatted, ByteSpan strings);

// Every populated memory device of a structure table, in table order. A
// table whose structures run past its end gives no modules at all: what was
// read before the break cannot be told apart from garbage.
std::vector<protocol::SystemReportRAMModule> extractMemoryDevicesFromSMBIOS(ByteSpan table);

// The same for raw SMBIOS data as GetSystemFirmwareTable('RSMB') returns it:
// an 8-byte header whose length word bounds the table that follows.
std::vector<protocol::SystemReportRAMModule> memoryDevicesFromRawSMBIOS(ByteSpan raw);

} // namespace kestrune::sysinfo
