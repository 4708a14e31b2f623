#pragma once

#include <string>

namespace kestrune::os {

// The variable's value, or `def` when it is unset or empty (both count as
// "not configured"). Values are taken exactly as found, without trimming.
std::string envString(const std::string& key, const std::string& def);

} // namespace kestrune::os
