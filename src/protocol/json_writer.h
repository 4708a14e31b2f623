#pragma once

// The canonical JSON writer under the wire encoder: strings escaped the way
// the backend's own encoder escapes them (HTML-safe, U+FFFD for invalid
// UTF-8), shortest round-trip floats with its exponent form, map keys in
// byte order. Only the encoders include it; what a message holds and in
// which order is encoder.cpp's business (and result_encoding.cpp's, for the
// one message it writes from a prefix).

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/types.h"
#include "protocol/wire_text.h"

namespace kestrune::protocol::canonical {

constexpr char kHexDigits[] = "0123456789abcdef";

class Writer {
public:
    std::string out;
    bool failed = false;
    std::string failure;

    void raw(std::string_view text) { out.append(text); }
    void raw(char c) { out.push_back(c); }

    void string(std::string_view text) {
        out.push_back('"');
        std::size_t i = 0;
        while (i < text.size()) {
            // A run of characters that stand for themselves is copied whole.
            std::size_t plain = i;
            while (plain < text.size() && standsForItself(static_cast<unsigned char>(text[plain]))) {
                ++plain;
            }
            if (plain > i) {
                out.append(text.substr(i, plain - i));
                i = plain;
                continue;
            }
            const auto c = static_cast<unsigned char>(text[i]);
            if (c < 0x80) {
                asciiChar(c);
                ++i;
                continue;
            }
            const std::size_t length = validUtf8Length(text.substr(i));
            if (length == 0) {
                out.append("\\ufffd");
                ++i;
                continue;
            }
            // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
            if (length == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
                out.append(static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
            } else {
                out.append(text.substr(i, length));
            }
            i += length;
        }
        out.push_back('"');
    }

    void integer(std::int64_t value) { number(value); }
    void unsignedInteger(std::uint64_t value) { number(value); }

    // Go's float64 form: the shortest digits that read back to the same
    // value, laid out without an exponent when 0 or when 1e-6 <= |x| < 1e21
    // (padded with zeros, never the exact binary expansion), otherwise with
    // an exponent without leading zeros.
    void floating(double value) {
        if (!std::isfinite(value)) {
            fail(std::string("json: unsupported value: ") +
                 (std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf")));
            return;
        }
        char buffer[64];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
        const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
        // text is [-]d[.ddd]e(+|-)dd[d]
        const std::size_t e = text.find('e');
        std::string_view mantissa = text.substr(0, e);
        const bool negative = mantissa.front() == '-';
        if (negative) {
            mantissa.remove_prefix(1);
        }
        std::string digits(1, mantissa.front());
        if (mantissa.size() > 2) {
            digits.append(mantissa.substr(2));
        }
        int exponent = 0;
        std::from_chars(text.data() + e + 2, text.data() + text.size(), exponent);
        if (text[e + 1] == '-') {
            exponent = -exponent;
        }
        const double magnitude = std::fabs(value);
        if (negative) {
            out.push_back('-');
        }
        if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
            out.push_back(digits.front());
            if (digits.size() > 1) {
                out.push_back('.');
                out.append(digits, 1);
            }
            out.push_back('e');
            out.push_back(exponent < 0 ? '-' : '+');
            out.append(std::to_string(exponent < 0 ? -exponent : exponent));
            return;
        }
        if (magnitude == 0) {
            out.push_back('0');
            return;
        }
        if (exponent < 0) {
            out.append("0.");
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out.append(digits);
            return;
        }
        const auto integerDigits = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= integerDigits) {
            out.append(digits);
            out.append(integerDigits - digits.size(), '0');
            return;
        }
        out.append(digits, 0, integerDigits);
        out.push_back('.');
        out.append(digits, integerDigits);
    }

    void boolean(bool value) { out.append(value ? "true" : "false"); }

    void json(const Json& value) {
        if (failed) {
            return;
        }
        switch (value.type()) {
        case Json::value_t::null:
            raw("null");
            return;
        case Json::value_t::boolean:
            boolean(value.get<bool>());
            return;
        case Json::value_t::number_integer:
            integer(value.get<std::int64_t>());
            return;
        case Json::value_t::number_unsigned:
            unsignedInteger(value.get<std::uint64_t>());
            return;
        case Json::value_t::number_float:
            floating(value.get<double>());
            return;
        case Json::value_t::string:
            string(value.get_ref<const std::string&>());
            return;
        case Json::value_t::array:
            jsonArray(value);
            return;
        case Json::value_t::object:
            jsonObject(value);
            return;
        case Json::value_t::binary:
        case Json::value_t::discarded:
            break;
        }
        fail("json: unsupported value in map");
    }

    void fail(std::string message) {
        if (!failed) {
            failed = true;
            failure = std::move(message);
        }
    }

private:
    template <class Integer>
    void number(Integer value) {
        char buffer[32];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        out.append(buffer, result.ptr);
    }

    static bool standsForItself(unsigned char c) {
        return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    }

    void asciiChar(unsigned char c) {
        switch (c) {
        case '"':
            out.append("\\\"");
            return;
        case '\\':
            out.append("\\\\");
            return;
        case '\b':
            out.append("\\b");
            return;
        case '\f':
            out.append("\\f");
            return;
        case '\n':
            out.append("\\n");
            return;
        case '\r':
            out.append("\\r");
            return;
        case '\t':
            out.append("\\t");
            return;
        case '<':
        case '>':
        case '&':
            break;
        default:
            if (c >= 0x20) {
                out.push_back(static_cast<char>(c));
                return;
            }
        }
        out.append("\\u00");
        out.push_back(kHexDigits[c >> 4]);
        out.push_back(kHexDigits[c & 0xF]);
    }

    void jsonArray(const Json& array) {
        out.push_back('[');
        bool first = true;
        for (const Json& element : array) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            json(element);
        }
        out.push_back(']');
    }

    void jsonObject(const Json& object) {
        std::vector<const std::string*> keys;
        keys.reserve(object.size());
        for (auto it = object.begin(); it != object.end(); ++it) {
            keys.push_back(&it.key());
        }
        // Byte order: compare as unsigned bytes, whatever char's signedness.
        std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) {
            return std::lexicographical_compare(a->begin(), a->end(), b->begin(), b->end(), [](char x, char y) {
                return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
            });
        });
        out.push_back('{');
        bool first = true;
        for (const std::string* key : keys) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            string(*key);
            out.push_back(':');
            json(object.find(*key).value());
        }
        out.push_back('}');
    }
};

// Writes the members of one JSON object in order, with the separators.
class ObjectWriter {
public:
    explicit ObjectWriter(Writer& writer) : w_(writer) { w_.raw('{'); }
    ~ObjectWriter() { w_.raw('}'); }
    ObjectWriter(const ObjectWriter&) = delete;
    ObjectWriter& operator=(const ObjectWriter&) = delete;

    Writer& key(std::string_view name) {
        if (!first_) {
            w_.raw(',');
        }
        first_ = false;
        w_.raw('"');
        w_.raw(name); // keys are plain ASCII identifiers
        w_.raw("\":");
        return w_;
    }

    void string(std::string_view name, std::string_view value) { key(name).string(value); }
    void stringOmitEmpty(std::string_view name, std::string_view value) {
        if (!value.empty()) {
            string(name, value);
        }
    }
    void integer(std::string_view name, std::int64_t value) { key(name).integer(value); }
    void integerOmitEmpty(std::string_view name, std::int64_t value) {
        if (value != 0) {
            integer(name, value);
        }
    }
    void unsignedInteger(std::string_view name, std::uint64_t value) { key(name).unsignedInteger(value); }
    void boolean(std::string_view name, bool value) { key(name).boolean(value); }

private:
    Writer& w_;
    bool first_ = true;
};

} // namespace kestrune::protocol::canonical
