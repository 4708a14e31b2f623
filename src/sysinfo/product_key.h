#pragma once

// The product key stored in the operating system's DigitalProductId value.
// Platform neutral so the decoder is tested on every target.

#include <cstdint>
#include <span>
#include <string>

namespace kestrune::sysinfo {

// The key in five dash-separated groups of five from the 24-letter alphabet,
// or empty text for a value shorter than 67 bytes. Reads the 15 key bytes at
// offsets 52..66 in either layout: the original base-24 number, or the one
// used since Windows 8, flagged by bit 3 of byte 66, in which the first digit
// is dropped and an "N" is inserted at the position the last remainder names.
std::string decodeProductKey(std::span<const std::uint8_t> data);

} // namespace kestrune::sysinfo
