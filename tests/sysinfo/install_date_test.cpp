#include "sysinfo/install_date.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace kestrune::sysinfo {
namespace {

// Lowest byte first, whatever the host's byte order: 1700019000 is 0x65543B38 and gives 38 3B 54
// 65.
std::vector<std::uint8_t> le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

// A fixed-offset zone, as the host's conversion would give for it.
LocalTimeConverter zoneOffset(long seconds) {
    return [seconds](std::time_t t) -> std::optional<std::tm> {
        const std::time_t shifted = t + seconds;
        std::tm out{};
#ifdef _WIN32
        if (gmtime_s(&out, &shifted) != 0) {
            return std::nullopt;
        }
#else
        if (gmtime_r(&shifted, &out) == nullptr) {
            return std::nullopt;
        }
#endif
        return out;
    };
}

TEST(InstallDate, LocalDayMonthYear) {
    // 2023-11-15 03:30:00 UTC.
    constexpr std::uint32_t kInstalled = 1700019000;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> value;
        long offset;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"UTC", le32(kInstalled), 0, "15.11.2023"},
        // 22:30 local on the 14th, before local midnight: the local day.
        {"five hours west", le32(kInstalled), -5 * 3600, "14.11.2023"},
        {"one second before local midnight", le32(1700017199), -3 * 3600, "14.11.2023"},
        {"single-digit day and month", le32(1675220400), 0, "01.02.2023"},
        {"extra bytes ignored",
         [] {
             auto v = le32(kInstalled);
             v.push_back(0xFF);
             return v;
         }(),
         0, "15.11.2023"},
        {"zero", le32(0), 0, ""},
        {"three bytes", {1, 2, 3}, 0, ""},
        {"largest value", le32(0xFFFFFFFF), 0, "07.02.2106"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatInstallDate(c.value, zoneOffset(c.offset)), c.text) << c.name;
    }
    EXPECT_EQ(formatInstallDate(le32(kInstalled), [](std::time_t) { return std::optional<std::tm>(); }), "");
}

TEST(InstallDate, HostZoneGivesSomeDate) { EXPECT_EQ(formatInstallDate(le32(1700019000)).size(), 10u); }

} // namespace
} // namespace kestrune::sysinfo
