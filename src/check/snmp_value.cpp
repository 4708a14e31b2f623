/*
 * Turns one SNMP binding into text. The type tag picks which alternative of the value variant is
 * read, and a value that doesn't hold the alternative its tag calls for ends at the same
 * placeholder as an unknown tag, so a mismatch neither throws nor fails. Floating-point values of
 * both widths go through one template, which takes the digits from the standard library and then
 * places the decimal point itself.
 */
#include "check/snmp_value.h"

#include <charconv>
#include <cmath>

namespace kestrune::check {
namespace {

constexpr const char* kNoValue = "<nil>";

template <class Float>
std::string shortestText(Float value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    // Scientific form gives the shortest round-trip digits and the exponent;
    // the choice between that and plain decimal is made here.
    char buffer[64];
    // The overload for the value's own type matters: 0.1f gives "1e-01" here, while the same value
    // widened to double would need many more digits. A double takes at most 24 characters in this
    // form, so the buffer has room to spare.
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string scientific(buffer, written.ptr);
    const std::string sign = scientific.front() == '-' ? "-" : "";
    const std::size_t mark = scientific.find('e');
    int exponent = 0;
    const char* digitsEnd = scientific.data() + scientific.size();
    const char* exponentStart = scientific.data() + mark + 1;
    // std::from_chars doesn't accept a leading plus; left in place, it would make the parse fail
    // and the exponent stay 0.
    if (*exponentStart == '+') {
        ++exponentStart;
    }
    std::from_chars(exponentStart, digitsEnd, exponent);
    if (exponent < -4 || exponent >= 6) {
        return scientific;
    }
    std::string digits;
    for (std::size_t i = sign.size(); i < mark; ++i) {
        if (scientific[i] != '.') {
            digits += scientific[i];
        }
    }
    // 1.5e-03 has digits "15" and exponent -3, so two zeros go in front: "0.0015".
    if (exponent < 0) {
        return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    }
    // The number of digits before the point. 1.2345e+02 gives 3 and splits into "123.45"; 1.5e+03
    // gives 4, more than its two digits, and is padded to "1500".
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
        return sign + digits + std::string(whole - digits.size(), '0');
    }
    return sign + digits.substr(0, whole) + "." + digits.substr(whole);
}

// Bytes are written as decimal numbers, so 1, 2, 30 becomes "[1 2 30]" and an empty array "[]".
std::string byteList(const Bytes& bytes) {
    std::string text = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        text += (i == 0 ? "" : " ") + std::to_string(bytes[i]);
    }
    return text + "]";
}

} // namespace

std::string shortestFloatText(float value) { return shortestText(value); }
std::string shortestFloatText(double value) { return shortestText(value); }

std::string pduValueToString(const SnmpVarBind& binding) {
    const SnmpValue& value = binding.value;
    switch (binding.type) {
    case snmptag::Integer:
        if (const auto* number = std::get_if<std::int64_t>(&value)) {
            return std::to_string(*number);
        }
        break;
    case snmptag::Counter32:
    case snmptag::Gauge32:
    case snmptag::TimeTicks:
    case snmptag::Counter64:
    case snmptag::Uinteger32:
        if (const auto* number = std::get_if<std::uint64_t>(&value)) {
            return std::to_string(*number);
        }
        break;
    case snmptag::OctetString:
    case snmptag::ObjectIdentifier:
    case snmptag::IpAddress:
        if (const auto* text = std::get_if<std::string>(&value)) {
            return *text;
        }
        break;
    // An opaque value may hold a float, a double or raw bytes, so the variant and not the tag
    // decides the format here.
    case snmptag::Opaque:
        if (const auto* number = std::get_if<float>(&value)) {
            return shortestFloatText(*number);
        }
        if (const auto* number = std::get_if<double>(&value)) {
            return shortestFloatText(*number);
        }
        if (const auto* bytes = std::get_if<Bytes>(&value)) {
            return byteList(*bytes);
        }
        break;
    default:
        break;
    }
    return kNoValue;
}

} // namespace kestrune::check
