#include "sysinfo/product_key.h"

#include <array>

namespace kestrune::sysinfo {
namespace {

constexpr std::size_t kKeyOffset = 52;
constexpr std::size_t kKeyBytes = 15;
constexpr std::size_t kDigits = 25;
constexpr std::uint8_t kNewLayoutFlag = 0x08; // in the last key byte
constexpr char kAlphabet[] = "BCDFGHJKMPQRTVWXY2346789";

} // namespace

std::string decodeProductKey(std::span<const std::uint8_t> data) {
    if (data.size() < kKeyOffset + kKeyBytes) {
        return {};
    }
    std::array<std::uint8_t, kKeyBytes> number{};
    for (std::size_t i = 0; i < kKeyBytes; ++i) {
        number[i] = data[kKeyOffset + i];
    }
    const bool newLayout = (number[kKeyBytes - 1] & kNewLayoutFlag) != 0;
    if (newLayout) {
        number[kKeyBytes - 1] &= static_cast<std::uint8_t>(~kNewLayoutFlag);
    }
    // Long division of the 120-bit little-endian number by 24, once per
    // digit, from the last digit back to the first.
    std::array<char, kDigits> digits{};
    unsigned remainder = 0;
    for (std::size_t index = kDigits; index-- > 0;) {
        remainder = 0;
        for (std::size_t byte = kKeyBytes; byte-- > 0;) {
            const unsigned running = remainder * 256 + number[byte];
            number[byte] = static_cast<std::uint8_t>(running / 24);
            remainder = running % 24;
        }
        digits[index] = kAlphabet[remainder];
    }
    std::string key(digits.begin(), digits.end());
    if (newLayout) {
        // The final remainder (at most 23) says where the "N" goes among the
        // 24 digits that follow the first.
        key = key.substr(1, remainder) + 'N' + key.substr(1 + remainder);
    }
    std::string grouped;
    grouped.reserve(kDigits + 4);
    for (std::size_t i = 0; i < kDigits; ++i) {
        if (i > 0 && i % 5 == 0) {
            grouped += '-';
        }
        grouped += key[i];
    }
    return grouped;
}

} // namespace kestrune::sysinfo
