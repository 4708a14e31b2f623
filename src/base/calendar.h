#pragma once

// Broken-down calendar time, with the C library's thread-safe forms chosen
// per system in one place.

#include <ctime>
#include <optional>

namespace kestrune::base {

// The calendar fields of `when` in the host's time zone; empty when the C
// library cannot represent them.
std::optional<std::tm> localCalendar(std::time_t when);
// The same in UTC.
std::optional<std::tm> utcCalendar(std::time_t when);

} // namespace kestrune::base
