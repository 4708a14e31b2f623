/*
 * Converts a time stamp into calendar fields held by the caller, turning either C library's
 * failure signal into an empty optional.
 */
#include "base/calendar.h"

namespace kestrune::base {

std::optional<std::tm> localCalendar(std::time_t when) {
    std::tm fields{};
#ifdef _WIN32
    // Here the result comes first and success is zero; the POSIX call below reverses the arguments
    // and signals failure with null.
    if (localtime_s(&fields, &when) != 0) {
        return std::nullopt;
    }
#else
    if (localtime_r(&when, &fields) == nullptr) {
        return std::nullopt;
    }
#endif
    return fields;
}

std::optional<std::tm> utcCalendar(std::time_t when) {
    std::tm fields{};
#ifdef _WIN32
    if (gmtime_s(&fields, &when) != 0) {
        return std::nullopt;
    }
#else
    if (gmtime_r(&when, &fields) == nullptr) {
        return std::nullopt;
    }
#endif
    // Fields keep C's offsets: a `when` of 0 gives tm_year 70, tm_mon 0 and tm_mday 1.
    return fields;
}

} // namespace kestrune::base
