/*
 * Gathers what the hello says about this machine: its name, LAN addresses, public address,
 * platform, memory and system disk. The LAN functions come in two forms, one that reads the live
 * interface list and one that works on a list passed in, and both go through the same filter. The
 * public address comes from asking echo services in turn; an answer is trimmed and must then read
 * as an IPv4 or IPv6 literal. No state is kept between calls and no order of calls is needed. A
 * source that fails leaves a fallback value or a field at its default.
 */
#include "ws/host_identity.h"

#include <cstdlib>

#include "platform/http_client.h"
#include "base/utf.h"

namespace kestrune::ws {
namespace {

// Services that answer a plain GET with the caller's public address as text.
constexpr const char* kDefaultIPEchoEndpoints[] = {
    "https://api.ipify.org",
    "https://ifconfig.me/ip",
    "https://icanhazip.com",
};

constexpr std::uint64_t kMiB = 1024 * 1024;

// Calls `take` with the dotted IPv4 form of every usable address: up,
// non-loopback interfaces, prefixed entries only, loopback addresses and
// IPv6 skipped, IPv4-mapped IPv6 taken in its IPv4 form.
template <class Take>
void forEachLanIPv4(const std::vector<platform::NetInterface>& interfaces, Take&& take) {
    for (const auto& iface : interfaces) {
        if (!iface.up || iface.loopback) {
            continue;
        }
        for (const auto& address : iface.addresses) {
            if (!address.prefixLength || address.ip.isLoopback()) {
                continue;
            }
            const auto v4 = address.ip.toV4();
            if (!v4) {
                continue;
            }
            // False from `take` ends the whole walk, not just this interface; true asks for the
            // next address.
            if (!take(*v4)) {
                return;
            }
        }
    }
}

// The code points with Unicode's White_Space property, tested without the locale that std::isspace
// would consult. U+2000 to U+200A form one run and are tested as a range; the zero-width U+200B
// lies just outside and is not a space.
bool isUnicodeSpace(char32_t c) {
    switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case U'\u0085': case U'\u00A0': case U'\u1680': case U'\u2028': case U'\u2029':
    case U'\u202F': case U'\u205F': case U'\u3000':
        return true;
    default:
        return c >= U'\u2000' && c <= U'\u200A';
    }
}

} // namespace

std::string hostname() {
    auto name = platform::hostName();
    if (!name || name.value().empty()) {
        return "unknown";
    }
    return name.value();
}

std::string primaryLanIPv4(const std::vector<platform::NetInterface>& interfaces) {
    std::string found;
    std::string unspecified;
    forEachLanIPv4(interfaces, [&](const platform::IpAddress& ip) {
        if (!ip.isUnspecified()) {
            found = ip.text();
            return false;
        }
        if (unspecified.empty()) {
            unspecified = ip.text();
        }
        return true;
    });
    return found.empty() ? unspecified : found;
}

// Keeps interface order, and does not drop duplicates or 0.0.0.0. No usable address gives nullopt,
// not an empty list, the same result as a failed interface listing in the overload below.
std::optional<std::vector<std::string>> allLocalIPv4s(const std::vector<platform::NetInterface>& interfaces) {
    std::vector<std::string> all;
    forEachLanIPv4(interfaces, [&](const platform::IpAddress& ip) {
        all.push_back(ip.text());
        return true;
    });
    if (all.empty()) {
        return std::nullopt;
    }
    return all;
}

std::string primaryLanIPv4() {
    auto interfaces = platform::listInterfaces();
    return interfaces ? primaryLanIPv4(interfaces.value()) : std::string();
}

std::optional<std::vector<std::string>> allLocalIPv4s() {
    auto interfaces = platform::listInterfaces();
    if (!interfaces) {
        return std::nullopt;
    }
    return allLocalIPv4s(interfaces.value());
}

// Two forward passes, since UTF-8 is decoded from the front. The first finds the start; the second
// runs to the end of the text and moves `end` past each non-space, so inner spaces stay. For " a b
// " begin is 1 and end goes 2, then 4, which gives "a b". Both loops rely on decodeUtf8At moving
// the position forward.
std::string trimUnicodeSpace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!isUnicodeSpace(base::decodeUtf8At(text, next))) {
            break;
        }
        begin = next;
    }
    std::size_t end = begin;
    std::size_t pos = begin;
    while (pos < text.size()) {
        const char32_t c = base::decodeUtf8At(text, pos);
        if (!isUnicodeSpace(c)) {
            end = pos;
        }
    }
    return std::string(text.substr(begin, end - begin));
}

std::vector<std::string> parseEndpointList(std::string_view text) {
    std::vector<std::string> endpoints;
    std::size_t pos = 0;
    // The bound includes size() so that a trailing comma is handled: for "a," the second round
    // starts at 2, where substr is still valid and gives an empty piece, which is dropped.
    while (pos <= text.size()) {
        const std::size_t comma = text.find(',', pos);
        const std::string_view piece = text.substr(pos, comma == std::string_view::npos ? text.npos : comma - pos);
        std::string entry = trimUnicodeSpace(piece);
        if (!entry.empty()) {
            endpoints.push_back(std::move(entry));
        }
        if (comma == std::string_view::npos) {
            break;
        }
        pos = comma + 1;
    }
    return endpoints;
}

std::vector<std::string> ipEchoEndpoints() {
    // A configured list replaces the defaults entirely. One with only commas and spaces gives no
    // endpoints, and then fetchExternalIP asks nobody and returns an empty string.
    if (const char* configured = std::getenv(kIPEchoURLsVariable)) {
        return parseEndpointList(configured);
    }
    return {std::begin(kDefaultIPEchoEndpoints), std::end(kDefaultIPEchoEndpoints)};
}

namespace {

bool isIPv4Text(std::string_view text) {
    int parts = 0;
    while (true) {
        std::size_t digits = 0;
        int value = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
            value = value * 10 + (text[digits] - '0');
            // Stopping at the fourth digit keeps `value` at 9999 or less, so a long run of digits
            // cannot overflow it.
            if (++digits > 3) {
                return false;
            }
        }
        if (digits == 0 || value > 255 || (digits > 1 && text[0] == '0')) {
            return false;
        }
        text.remove_prefix(digits);
        if (++parts == 4) {
            return text.empty();
        }
        if (text.empty() || text[0] != '.') {
            return false;
        }
        text.remove_prefix(1);
    }
}

// The number of 16-bit groups in `text` (hex groups separated by ':', the
// last one possibly a dotted IPv4 address worth two), or -1.
int ipv6Groups(std::string_view text) {
    // Lets either side of "::" be empty. A wholly empty text without a gap gives 0, which
    // isIPv6Text refuses because it wants 8.
    if (text.empty()) {
        return 0;
    }
    int groups = 0;
    while (true) {
        const auto colon = text.find(':');
        const std::string_view group = text.substr(0, colon);
        if (colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
            return isIPv4Text(group) ? groups + 2 : -1;
        }
        if (group.empty() || group.size() > 4 ||
            group.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
            return -1;
        }
        ++groups;
        if (colon == std::string_view::npos) {
            return groups;
        }
        text.remove_prefix(colon + 1);
    }
}

// Without "::" there must be exactly eight groups. With it the gap has to stand for at least one
// group, so both sides together hold at most seven: "fe80::1" has 1 + 1 and passes.
bool isIPv6Text(std::string_view text) {
    const auto gap = text.find("::");
    if (gap == std::string_view::npos) {
        return ipv6Groups(text) == 8;
    }
    const std::string_view before = text.substr(0, gap);
    const std::string_view after = text.substr(gap + 2);
    // A second gap would make the length ambiguous, and a dotted IPv4 part may stand only at the
    // very end, so never before the gap.
    if (after.find("::") != std::string_view::npos || before.find('.') != std::string_view::npos) {
        return false;
    }
    const int head = ipv6Groups(before);
    const int tail = ipv6Groups(after);
    return head >= 0 && tail >= 0 && head + tail <= 7;
}

} // namespace

bool isAddressText(std::string_view text) { return isIPv4Text(text) || isIPv6Text(text); }

// Asks the endpoints one after another and returns the first valid address, so their order is the
// order of preference and the longest wait grows with their number. Empty when none gives an
// address.
std::string fetchExternalIP(const ExternalIPOptions& options) {
    for (const auto& url : options.endpoints) {
        platform::HttpRequest request;
        request.method = "GET";
        request.url = url;
        request.timeout = options.timeout;
        request.readBody = true;
        request.trustedCaFile = options.trustedCaFile;
        // Runs at every hello: kept off libcurl, which only HTTP checks need.
        request.lean = true;
        auto response = platform::httpRequest(request);
        if (!response) {
            continue;
        }
        // An address counts whatever the status (some services report it
        // with an error status); anything else, an error page say, does not.
        std::string answer = trimUnicodeSpace(response.value().body);
        if (isAddressText(answer)) {
            return answer;
        }
    }
    return {};
}

std::string fetchExternalIP() {
    ExternalIPOptions options;
    options.endpoints = ipEchoEndpoints();
    return fetchExternalIP(options);
}

protocol::AgentHelloRuntime collectRuntime() {
    protocol::AgentHelloRuntime runtime;
    runtime.Platform = platform::agentPlatform();
    runtime.Arch = platform::agentArch();
    if (auto summary = platform::hostSummary()) {
        runtime.Release = summary.value().osFamily;
    }
    if (auto memory = platform::physicalMemory()) {
        // Integer division drops a partial MiB: 1,572,864 bytes give 1.
        runtime.MemTotalMiB = static_cast<std::int64_t>(memory.value().totalBytes / kMiB);
    }
    const std::string drive = platform::systemDrivePath();
    if (auto usage = platform::volumeUsage(drive)) {
        runtime.Disk = protocol::AgentHelloDisk{drive, static_cast<std::int64_t>(usage.value().totalBytes / kMiB),
                                                static_cast<std::int64_t>(usage.value().freeBytes / kMiB)};
    }
    return runtime;
}

} // namespace kestrune::ws
