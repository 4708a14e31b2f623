#include "net/ip_address.h"

#include <charconv>
#include <cstdio>
#include <vector>

namespace kestrune::net {
namespace {

constexpr std::array<std::uint8_t, 12> kV4MappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool hasV4MappedPrefix(const IpAddress& ip) {
    if (ip.length != 16) {
        return false;
    }
    for (std::size_t i = 0; i < kV4MappedPrefix.size(); ++i) {
        if (ip.bytes[i] != kV4MappedPrefix[i]) {
            return false;
        }
    }
    return true;
}

std::optional<IpAddress> parseV4(std::string_view text) {
    IpAddress ip;
    ip.length = 4;
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') {
                return std::nullopt;
            }
            ++pos;
        }
        unsigned value = 0;
        std::size_t digits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[pos - digits] == '0')) {
            return std::nullopt;
        }
        ip.bytes[static_cast<std::size_t>(part)] = static_cast<std::uint8_t>(value);
    }
    if (pos != text.size()) {
        return std::nullopt;
    }
    return ip;
}

std::optional<IpAddress> parseV6(std::string_view text) {
    std::vector<std::uint16_t> head;
    std::vector<std::uint16_t> tail;
    bool compressed = false;
    std::size_t pos = 0;
    if (text.substr(0, 2) == "::") {
        compressed = true;
        pos = 2;
    }
    std::optional<IpAddress> embeddedV4;
    while (pos < text.size()) {
        auto& groups = compressed ? tail : head;
        const std::size_t end = text.find(':', pos);
        const std::string_view piece = text.substr(pos, end == std::string_view::npos ? text.npos : end - pos);
        if (end == std::string_view::npos && piece.find('.') != std::string_view::npos) {
            embeddedV4 = parseV4(piece);
            if (!embeddedV4) {
                return std::nullopt;
            }
            groups.push_back(static_cast<std::uint16_t>(embeddedV4->bytes[0] << 8 | embeddedV4->bytes[1]));
            groups.push_back(static_cast<std::uint16_t>(embeddedV4->bytes[2] << 8 | embeddedV4->bytes[3]));
            pos = text.size();
            break;
        }
        if (piece.empty() || piece.size() > 4) {
            return std::nullopt;
        }
        unsigned value = 0;
        const auto [end_, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value, 16);
        if (ec != std::errc() || end_ != piece.data() + piece.size()) {
            return std::nullopt;
        }
        groups.push_back(static_cast<std::uint16_t>(value));
        if (end == std::string_view::npos) {
            pos = text.size();
            break;
        }
        pos = end + 1;
        if (pos < text.size() && text[pos] == ':') {
            if (compressed) {
                return std::nullopt;
            }
            compressed = true;
            ++pos;
        } else if (pos == text.size()) {
            return std::nullopt; // a trailing single colon
        }
    }
    const std::size_t count = head.size() + tail.size();
    if ((compressed && count > 7) || (!compressed && count != 8)) {
        return std::nullopt;
    }
    IpAddress ip;
    ip.length = 16;
    std::size_t at = 0;
    for (auto g : head) {
        ip.bytes[at++] = static_cast<std::uint8_t>(g >> 8);
        ip.bytes[at++] = static_cast<std::uint8_t>(g & 0xff);
    }
    at = 16 - tail.size() * 2;
    for (auto g : tail) {
        ip.bytes[at++] = static_cast<std::uint8_t>(g >> 8);
        ip.bytes[at++] = static_cast<std::uint8_t>(g & 0xff);
    }
    return ip;
}

std::string v4Text(const std::uint8_t* b) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
}

// RFC 5952: lower-case hex without leading zeros, the longest run of two or
// more zero groups (the first on a tie) written as "::".
std::string v6Text(const IpAddress& ip) {
    std::array<unsigned, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) {
        groups[i] = static_cast<unsigned>(ip.bytes[2 * i] << 8 | ip.bytes[2 * i + 1]);
    }
    const bool mapped = hasV4MappedPrefix(ip);
    const std::size_t hexGroups = mapped ? 6 : 8;
    int bestStart = -1;
    int bestLength = 0;
    for (std::size_t i = 0; i < hexGroups;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < hexGroups && groups[j] == 0) {
            ++j;
        }
        const int length = static_cast<int>(j - i);
        if (length > bestLength && length >= 2) {
            bestStart = static_cast<int>(i);
            bestLength = length;
        }
        i = j;
    }
    std::string out;
    char buf[8];
    for (std::size_t i = 0; i < hexGroups; ++i) {
        if (static_cast<int>(i) == bestStart) {
            out += "::";
            i += static_cast<std::size_t>(bestLength) - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') {
            out += ':';
        }
        std::snprintf(buf, sizeof buf, "%x", groups[i]);
        out += buf;
    }
    if (mapped) {
        if (out.back() != ':') {
            out += ':';
        }
        out += v4Text(ip.bytes.data() + 12);
    }
    return out;
}

} // namespace

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddress ip;
    ip.length = 4;
    ip.bytes[0] = a;
    ip.bytes[1] = b;
    ip.bytes[2] = c;
    ip.bytes[3] = d;
    return ip;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& b) {
    IpAddress ip;
    ip.length = 16;
    ip.bytes = b;
    return ip;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    if (text.find(':') != std::string_view::npos) {
        return parseV6(text);
    }
    return parseV4(text);
}

std::string IpAddress::text() const {
    if (length == 4) {
        return v4Text(bytes.data());
    }
    if (length == 16) {
        return scopeId == 0 ? v6Text(*this) : v6Text(*this) + "%" + std::to_string(scopeId);
    }
    return {};
}

std::optional<IpAddress> IpAddress::toV4() const {
    if (length == 4) {
        return *this;
    }
    if (hasV4MappedPrefix(*this)) {
        return v4(bytes[12], bytes[13], bytes[14], bytes[15]);
    }
    return std::nullopt;
}

bool IpAddress::isLoopback() const {
    if (auto v4form = toV4()) {
        return v4form->bytes[0] == 127;
    }
    if (length != 16) {
        return false;
    }
    for (std::size_t i = 0; i < 15; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return bytes[15] == 1;
}

bool IpAddress::isUnspecified() const {
    if (length != 4 && length != 16) {
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

} // namespace kestrune::net
