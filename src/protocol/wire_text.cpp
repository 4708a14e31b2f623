// Text rules shared by the encoder and the decoder: UTF-8 validity as Go's
// unicode/utf8 judges it, and the repair that lets nlohmann read a frame the
// way Go's encoding/json reads it.

#include "base/text.h"
#include "protocol/wire_text.h"

#include <array>
#include <charconv>
#include <cstring>
#include <cstdint>
#include <limits>

namespace kestrune::protocol {
namespace {

// U+FFFD in UTF-8, put in place of raw bad bytes; a bad escape gets the escaped form instead.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

} // namespace

// Returns the byte count of the sequence at the start of text, 1 to 4, or 0 when it is malformed
// or cut short. The text must not be empty, as the first byte is read unchecked.
std::size_t validUtf8Length(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // The second byte has a narrower range after some leads: E0 needs A0 or more to rule out
        // overlong forms, and ED stops at 9F because ED A0 would begin the surrogates at U+D800.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // F0 followed by less than 90 would be overlong, and F4 followed by more than 8F would
        // pass U+10FFFF.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

namespace {

// The code unit of a "\uXXXX" escape at text[at], or -1 when there is none.
int escapedUnit(std::string_view text, std::size_t at) {
    // The length test comes first because prepareFrame may ask for a position past the end.
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') {
        return -1;
    }
    int unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const int digit = base::hexDigitValue(text[i]);
        if (digit < 0) {
            return -1;
        }
        unit = unit * 16 + digit;
    }
    return unit;
}

// A JSON number token (RFC 8259 grammar, the whole of text).
bool isJsonNumber(std::string_view text) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            ++i;
        }
        return i - start;
    };
    if (i < text.size() && text[i] == '-') {
        ++i;
    }
    // A leading zero stands alone: for "01" the scan stops at the 1 and the final length test
    // refuses it.
    if (i < text.size() && text[i] == '0') {
        ++i;
    } else if (digits() == 0) {
        return false;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (digits() == 0) {
            return false;
        }
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        if (digits() == 0) {
            return false;
        }
    }
    return i == text.size();
}

// For a valid JSON number whose magnitude is out of range of a 64-bit float:
// true when it is too large, false when too small (it then reads as zero).
bool overflows(std::string_view number) {
    // The decimal exponent of the leading significant digit decides.
    std::int64_t lead = 0;
    const std::size_t e = number.find_first_of("eE");
    const std::string_view mantissa = number.substr(0, e);
    const std::size_t point = mantissa.find('.');
    const std::string_view integer = mantissa.substr(0, point);
    const std::size_t firstSignificant = integer.find_first_of("123456789");
    if (firstSignificant != std::string_view::npos) {
        // "1234" leads with 10^3, so lead is 3; in the branch below, "0.001" gives -3.
        lead = static_cast<std::int64_t>(integer.size() - firstSignificant) - 1;
    } else if (point != std::string_view::npos) {
        const std::string_view fraction = mantissa.substr(point + 1);
        const std::size_t first = fraction.find_first_of("123456789");
        lead = first == std::string_view::npos ? std::numeric_limits<std::int32_t>::min()
                                               : -static_cast<std::int64_t>(first) - 1;
    } else {
        return false; // zero
    }
    std::int64_t exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = number.substr(e + 1);
        const bool negative = digits.front() == '-';
        if (digits.front() == '-' || digits.front() == '+') {
            digits.remove_prefix(1);
        }
        while (digits.size() > 1 && digits.front() == '0') {
            digits.remove_prefix(1);
        }
        // from_chars leaves exponent at 0 when the digits do not fit, so a very long exponent is
        // capped at a value that still dwarfs lead and cannot overflow the sum.
        if (digits.size() > 12) {
            exponent = 1000000000000;
        } else {
            std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
        }
        exponent = negative ? -exponent : exponent;
    }
    // The sign is enough, since the number is known to be out of range: "1e400" gives 400,
    // "0.001e-400" gives -403.
    return lead + exponent > 0;
}

} // namespace

namespace {

// What a byte means to the scan in prepareFrame, as bits of one table
// entry: a run of ordinary bytes costs one look-up and one test per byte.
enum ByteClass : unsigned char {
    kStopsOutside = 1, // outside strings: a quote or the first byte of a number
    kStopsInside = 2,  // inside a string: a quote, a backslash or a non-ASCII byte
    kNumberStart = 4,
    kContinuesNumber = 8, // any byte the scan takes as part of a number token
};

constexpr auto kByteClasses = [] {
    std::array<unsigned char, 256> classes{};
    classes['"'] = kStopsOutside | kStopsInside;
    classes['\\'] = kStopsInside;
    for (const char c : std::string_view("0123456789-")) {
        classes[static_cast<unsigned char>(c)] = kStopsOutside | kNumberStart | kContinuesNumber;
    }
    for (const char c : std::string_view("+.eE")) {
        classes[static_cast<unsigned char>(c)] = kContinuesNumber;
    }
    for (std::size_t c = 0x80; c < 0x100; ++c) {
        classes[c] = kStopsInside;
    }
    return classes;
}();

inline bool is(char c, ByteClass what) { return (kByteClasses[static_cast<unsigned char>(c)] & what) != 0; }

// True when none of the 8 bytes at `at` stops the scan of a string: no
// quote, no backslash, no byte past ASCII. Strings are most of a frame;
// testing a word at a time keeps their cost to a few operations per 8 bytes.
inline bool plainStringWord(const char* at) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHighs = 0x8080808080808080u;
    std::uint64_t word = 0;
    std::memcpy(&word, at, sizeof word);
    // Some byte of x is zero exactly when this is true.
    const auto holdsZeroByte = [](std::uint64_t x) { return ((x - kOnes) & ~x & kHighs) != 0; };
    return (word & kHighs) == 0 && !holdsZeroByte(word ^ (kOnes * '"')) && !holdsZeroByte(word ^ (kOnes * '\\'));
}

// A number token that may be too large for a 64-bit float: one with an
// exponent, or with more digits than the largest finite double (309 before
// any point). Anything shorter without an exponent is below 1e300 and needs
// no conversion to tell.
bool mayOverflow(std::string_view token) {
    return token.size() > 300 || token.find_first_of("eE") != std::string_view::npos;
}

} // namespace

PreparedFrame prepareFrame(std::string_view frame) {
    PreparedFrame prepared;
    const char* const begin = frame.data();
    const char* const end = begin + frame.size();
    const char* copied = begin; // [copied, p) is still to be appended
    const auto replace = [&](const char* at, std::size_t length, std::string_view with) {
        if (!prepared.changed) {
            prepared.text.reserve(frame.size() + 16);
            prepared.changed = true;
        }
        prepared.text.append(copied, static_cast<std::size_t>(at - copied));
        prepared.text.append(with);
        copied = at + length;
    };
    std::size_t numbers = 0;
    const char* p = begin;
    while (p < end) {
        // Outside strings: only a string or a number token matters.
        if (!is(*p, kStopsOutside)) {
            ++p;
            continue;
        }
        if (is(*p, kNumberStart)) {
            const char* tokenEnd = p + 1;
            while (tokenEnd < end && is(*tokenEnd, kContinuesNumber)) {
                ++tokenEnd;
            }
            const std::string_view token(p, static_cast<std::size_t>(tokenEnd - p));
            double value = 0;
            if (mayOverflow(token) && isJsonNumber(token) &&
                std::from_chars(token.data(), token.data() + token.size(), value).ec ==
                    std::errc::result_out_of_range &&
                overflows(token)) {
                prepared.overflowing.push_back(numbers);
                replace(p, token.size(), "0");
            }
            ++numbers;
            p = tokenEnd;
            continue;
        }
        // A string, from its opening quote to its closing one or the end.
        ++p;
        while (p < end) {
            while (end - p >= 8 && plainStringWord(p)) {
                p += 8;
            }
            if (p == end) {
                break;
            }
            if (!is(*p, kStopsInside)) {
                ++p;
            } else if (*p == '"') {
                ++p;
                break;
            } else if (*p == '\\') {
                const std::size_t at = static_cast<std::size_t>(p - begin);
                const int unit = escapedUnit(frame, at);
                if (unit >= 0xD800 && unit <= 0xDFFF) {
                    const int next = escapedUnit(frame, at + 6);
                    if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
                        p += 12;
                    } else {
                        replace(p, 6, "\\ufffd");
                        p += 6;
                    }
                } else {
                    // The escaped character, whatever it is, never ends the string.
                    p += end - p > 1 ? 2 : 1;
                }
            } else {
                const std::size_t length = validUtf8Length(std::string_view(p, static_cast<std::size_t>(end - p)));
                if (length == 0) {
                    replace(p, 1, kReplacement);
                    ++p;
                } else {
                    p += length;
                }
            }
        }
    }
    if (prepared.changed) {
        prepared.text.append(copied, static_cast<std::size_t>(end - copied));
    }
    return prepared;
}

} // namespace kestrune::protocol
