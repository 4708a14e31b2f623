/*
 * Turns a time point into a UTC text stamp by splitting it into date and time of day and writing
 * the digits into a fixed template; years that do not fit four digits go through strftime instead.
 */
#include "protocol/timestamp.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/calendar.h"

namespace kestrune::protocol {
namespace {

// Years outside 0000-9999, as the C library writes them.
std::string fallbackTimestamp(std::chrono::sys_seconds seconds) {
    const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
    const std::tm utc = base::utcCalendar(t).value_or(std::tm{});
    char buffer[48];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
}

} // namespace

std::string formatTimestamp(std::chrono::system_clock::time_point when) {
    // Calendar arithmetic rather than gmtime and strftime: a time stamp is
    // made for every check result.
    using namespace std::chrono;
    // Rounds toward the past, so times before 1970 work too: half a second before the epoch
    // becomes 23:59:59 on 1969-12-31, where truncation would give 1970-01-01T00:00:00Z.
    const auto seconds = floor<std::chrono::seconds>(when);
    const auto day = floor<days>(seconds);
    const year_month_day date{day};
    const hh_mm_ss time{seconds - day};
    const int year = static_cast<int>(date.year());
    if (year < 0 || year > 9999) {
        return fallbackTimestamp(seconds);
    }
    char text[] = "0000-00-00T00:00:00Z";
    // Fills from the last digit back, so put(5, 7, 2) writes "07"; digits beyond the width are
    // dropped, which is why the year is checked first.
    const auto put = [&text](std::size_t at, unsigned value, std::size_t digits) {
        for (std::size_t i = digits; i > 0; --i) {
            text[at + i - 1] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
    };
    put(0, static_cast<unsigned>(year), 4);
    put(5, static_cast<unsigned>(date.month()), 2);
    put(8, static_cast<unsigned>(date.day()), 2);
    put(11, static_cast<unsigned>(time.hours().count()), 2);
    put(14, static_cast<unsigned>(time.minutes().count()), 2);
    put(17, static_cast<unsigned>(time.seconds().count()), 2);
    return std::string(text, sizeof text - 1);
}

} // namespace kestrune::protocol
