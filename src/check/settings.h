#pragma once

// Readers for an assignment's settings map, shared by every check routine.
// A value of another JSON type than the reader expects counts as absent;
// nothing is trimmed or case-folded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/types.h"

namespace kestrune::check {

std::optional<std::string> textSetting(const protocol::Json& config, std::string_view key);

// A JSON number truncated toward zero. A value that is not finite or lies
// outside the 64-bit signed range counts as absent.
std::optional<std::int64_t> numberSetting(const protocol::Json& config, std::string_view key);

// The array itself, or null when the key holds no array.
const protocol::Json* listSetting(const protocol::Json& config, std::string_view key);

} // namespace kestrune::check
