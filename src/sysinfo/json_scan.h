#pragma once

// A small scanner for the JSON that PowerShell prints for the disk and
// adapter cmdlets. It is deliberately not a JSON parser: it finds the
// top-level objects of an array by counting braces and reads single members
// by searching for their quoted name, which is all those outputs need.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::sysinfo {

// `text` without leading and trailing white space (blank, tab, CR, LF, FF,
// VT), the cut the scanner and the tool-output readers make.
std::string_view trimSpace(std::string_view text);

// The top-level object texts of an array of objects, in order, each from
// "{" through "}". Text that is not an array gives an empty list.
std::vector<std::string> splitJSONArray(std::string_view text);

// The string member `name` of `object`, escapes left undecoded; empty text
// when the member is missing or not a string.
std::string getJSONStringField(std::string_view object, std::string_view name);

// The integer member `name` of `object`; 0 when missing, negative or not a
// number; values above the largest signed 64-bit value give that value.
std::int64_t getJSONInt64Field(std::string_view object, std::string_view name);

} // namespace kestrune::sysinfo
