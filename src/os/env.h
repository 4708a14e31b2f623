#pragma once

// The one reader of the process environment. Only main calls it: it reads
// every setting once at start (agent/settings.h) and hands each part what it
// needs, so a changed environment later changes nothing.

#include <optional>
#include <string>

namespace kestrune::os {

// The variable's value exactly as found, or nullopt when it is unset. On
// Windows an empty value cannot be stored, so there "" never comes back.
std::optional<std::string> envValue(const std::string& key);

// The variable's value, or `def` when it is unset or empty (both count as
// "not configured"). Values are taken exactly as found, without trimming.
std::string envString(const std::string& key, const std::string& def);

} // namespace kestrune::os
