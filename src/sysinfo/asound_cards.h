#pragma once

// The kernel's list of sound cards (/proc/asound/cards): per card a line
// " N [id             ]: driver - short name" and an indented line with the
// long name.

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::sysinfo {

// The short names, in card order; the text after "]: " where a card line
// has no " - ". Empty for "--- no soundcards ---".
std::vector<std::string> parseSoundCards(std::string_view cards);

} // namespace kestrune::sysinfo
