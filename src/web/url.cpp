#include "web/url.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"

namespace kestrune::web {
namespace {

bool validEscapes(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // The length is tested first, so the two digit reads stay inside the text: "%4" is
            // refused, "%41" passes.
            if (i + 2 >= text.size() || base::hexDigitValue(text[i + 1]) < 0 || base::hexDigitValue(text[i + 2]) < 0) {
                return false;
            }
            i += 2;
        }
    }
    return true;
}

// Meant for query text, since '+' turns into a blank: "%41+b" gives 4 * 16 + 1 = 65, 'A', then "
// b". Each escape is decoded once, so "%2541" gives "%41". One bad escape rejects the whole text.
std::optional<std::string> unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size() || base::hexDigitValue(text[i + 1]) < 0 || base::hexDigitValue(text[i + 2]) < 0) {
                return std::nullopt;
            }
            out.push_back(static_cast<char>(base::hexDigitValue(text[i + 1]) * 16 + base::hexDigitValue(text[i + 2])));
            i += 2;
        } else if (c == '+') {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

bool validScheme(std::string_view scheme) {
    if (scheme.empty() || std::isalpha(static_cast<unsigned char>(scheme[0])) == 0) {
        return false;
    }
    return std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
    });
}

} // namespace

std::optional<URLParts> parseURL(std::string_view text) {
    if (std::any_of(text.begin(), text.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u < 0x20 || u == 0x7f || c == ' ';
        })) {
        return std::nullopt;
    }
    const auto schemeEnd = text.find("://");
    if (schemeEnd == std::string_view::npos || !validScheme(text.substr(0, schemeEnd))) {
        return std::nullopt;
    }
    URLParts parts;
    parts.scheme.assign(text.substr(0, schemeEnd));
    std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

    const std::size_t authorityStart = schemeEnd + 3;
    std::size_t authorityEnd = text.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string_view::npos) {
        authorityEnd = text.size();
    }
    std::string_view authority = text.substr(authorityStart, authorityEnd - authorityStart);
    // The last '@' ends the userinfo. Only its presence is recorded; the text itself is not kept.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        parts.hasUserinfo = true;
        authority.remove_prefix(at + 1);
    }
    std::string_view portText;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        // The host is stored without its brackets, and only a port may follow the closing one.
        parts.host.assign(authority.substr(1, close - 1));
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return std::nullopt;
            }
            portText = rest.substr(1);
        }
    } else {
        // The first colon divides, so an IPv6 address without brackets is refused: "::1" leaves
        // ":1" as the port, which is not all digits.
        const auto colon = authority.find(':');
        parts.host.assign(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = authority.substr(colon + 1);
        }
        if (parts.host.find_first_of("[]") != std::string::npos) {
            return std::nullopt;
        }
    }
    // An empty port passes, so "h:" and "h" both give an empty string. The port stays text here.
    if (!std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        portText.size() > 5) {
        return std::nullopt;
    }
    parts.port.assign(portText);
    if (!validEscapes(parts.host)) {
        return std::nullopt;
    }

    std::string_view rest = text.substr(authorityEnd);
    // The fragment is cut before the query is looked for, because a '?' behind '#' belongs to the
    // fragment: "/a#b?c" has no query.
    const auto hash = rest.find('#');
    if (hash != std::string_view::npos) {
        parts.hasFragment = true;
        parts.fragment.assign(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    const auto question = rest.find('?');
    if (question != std::string_view::npos) {
        parts.hasQuery = true;
        parts.rawQuery.assign(rest.substr(question + 1));
        parts.path.assign(rest.substr(0, question));
    } else {
        parts.path.assign(rest);
    }
    if (!validEscapes(parts.path)) {
        return std::nullopt;
    }
    parts.queryOffset = authorityEnd + parts.path.size();
    return parts;
}

QueryValues parseQuery(std::string_view rawQuery) {
    QueryValues values;
    while (!rawQuery.empty()) {
        // Splitting comes before decoding, so an escaped "%26" stays part of its value.
        const auto amp = rawQuery.find('&');
        const std::string_view pair = rawQuery.substr(0, amp);
        rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
        // A pair with an unescaped ';' is dropped whole, not split there.
        if (pair.empty() || pair.find(';') != std::string_view::npos) {
            continue;
        }
        const auto eq = pair.find('=');
        auto name = unescape(pair.substr(0, eq));
        // A name without '=' gets an empty value, so "a" and "a=" read the same.
        auto value = unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
        if (!name || !value) {
            continue;
        }
        // Repeated names keep all their values in order: "a=1&b=2&a=3" gives "a" the values "1"
        // and "3".
        values[*name].push_back(std::move(*value));
    }
    return values;
}

std::string queryEscape(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // A literal '+' is not in this set and becomes "%2B", which keeps it apart from the '+'
        // written for a blank: "a b+c" gives "a+b%2Bc".
        if (std::isalnum(u) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(c);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(digits[u >> 4]);
            out.push_back(digits[u & 0x0f]);
        }
    }
    return out;
}

std::string encodeQuery(const QueryValues& values) {
    std::string out;
    for (const auto& [name, list] : values) {
        for (const auto& value : list) {
            // Each pair writes at least its '=', so an empty out means the first pair even when
            // name and value are empty. A name with no values writes nothing.
            if (!out.empty()) {
                out.push_back('&');
            }
            out += queryEscape(name);
            out.push_back('=');
            out += queryEscape(value);
        }
    }
    return out;
}

} // namespace kestrune::web
