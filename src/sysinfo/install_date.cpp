#include "sysinfo/install_date.h"

#include "base/calendar.h"

namespace kestrune::sysinfo {
namespace {

std::string twoDigits(int value) { return value < 10 ? "0" + std::to_string(value) : std::to_string(value); }

} // namespace

std::optional<std::tm> hostLocalTime(std::time_t seconds) { return base::localCalendar(seconds); }

std::string formatInstallDate(std::span<const std::uint8_t> value, const LocalTimeConverter& toLocal) {
    if (value.size() < 4) {
        return {};
    }
    // Each byte is widened before shifting so that a high top byte cannot run into a sign bit.
    // Bytes 80 51 01 00 give 0x00015180, or 86400, one day after the epoch.
    const std::uint32_t seconds = static_cast<std::uint32_t>(value[0]) | (static_cast<std::uint32_t>(value[1]) << 8) |
                                  (static_cast<std::uint32_t>(value[2]) << 16) |
                                  (static_cast<std::uint32_t>(value[3]) << 24);
    if (seconds == 0) {
        return {};
    }
    const auto local = toLocal(static_cast<std::time_t>(seconds));
    if (!local) {
        return {};
    }
    std::string year = std::to_string(local->tm_year + 1900);
    while (year.size() < 4) {
        year.insert(0, "0");
    }
    // `tm_mon` counts from 0, hence the 1 added.
    return twoDigits(local->tm_mday) + "." + twoDigits(local->tm_mon + 1) + "." + year;
}

} // namespace kestrune::sysinfo
