#include "host/host_info.h"

namespace kestrune::host {

std::string hardwareAddressText(const std::uint8_t* bytes, std::size_t length) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        if (i > 0) {
            out += ':';
        }
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xf];
    }
    return out;
}

std::string InterfaceAddress::text() const {
    std::string out = ip.text();
    if (prefixLength) {
        out += '/';
        out += std::to_string(*prefixLength);
    }
    return out;
}

std::vector<std::string> NetInterface::flagWords() const {
    std::vector<std::string> words;
    if (up) {
        words.emplace_back("up");
    }
    if (broadcast) {
        words.emplace_back("broadcast");
    }
    if (loopback) {
        words.emplace_back("loopback");
    }
    if (pointToPoint) {
        words.emplace_back("pointtopoint");
    }
    if (multicast) {
        words.emplace_back("multicast");
    }
    return words;
}

} // namespace kestrune::host
