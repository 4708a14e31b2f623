#include "session/host_identity.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/stop.h"
#include "base/utf.h"
#include "web/http_client.h"

namespace kestrune::session {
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
void forEachLanIPv4(const std::vector<host::NetInterface>& interfaces, Take&& take) {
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
            if (!take(*v4)) {
                return;
            }
        }
    }
}

bool isUnicodeSpace(char32_t c) {
    switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case U'\u0085':
    case U'\u00A0':
    case U'\u1680':
    case U'\u2028':
    case U'\u2029':
    case U'\u202F':
    case U'\u205F':
    case U'\u3000':
        return true;
    default:
        return c >= U'\u2000' && c <= U'\u200A';
    }
}

} // namespace

std::string hostname() {
    auto name = host::hostName();
    if (!name || name.value().empty()) {
        return "unknown";
    }
    return name.value();
}

std::string primaryLanIPv4(const std::vector<host::NetInterface>& interfaces) {
    std::string found;
    std::string unspecified;
    forEachLanIPv4(interfaces, [&](const net::IpAddress& ip) {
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

std::optional<std::vector<std::string>> allLocalIPv4s(const std::vector<host::NetInterface>& interfaces) {
    std::vector<std::string> all;
    forEachLanIPv4(interfaces, [&](const net::IpAddress& ip) {
        all.push_back(ip.text());
        return true;
    });
    if (all.empty()) {
        return std::nullopt;
    }
    return all;
}

std::string primaryLanIPv4() {
    auto interfaces = host::listInterfaces();
    return interfaces ? primaryLanIPv4(interfaces.value()) : std::string();
}

std::optional<std::vector<std::string>> allLocalIPv4s() {
    auto interfaces = host::listInterfaces();
    if (!interfaces) {
        return std::nullopt;
    }
    return allLocalIPv4s(interfaces.value());
}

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

std::vector<std::string> defaultIPEchoEndpoints() {
    return {std::begin(kDefaultIPEchoEndpoints), std::end(kDefaultIPEchoEndpoints)};
}

std::vector<std::string> ipEchoEndpoints(const std::optional<std::string>& configured) {
    return configured ? parseEndpointList(*configured) : defaultIPEchoEndpoints();
}

namespace {

bool isIPv4Text(std::string_view text) {
    int parts = 0;
    while (true) {
        std::size_t digits = 0;
        int value = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
            value = value * 10 + (text[digits] - '0');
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

bool isIPv6Text(std::string_view text) {
    const auto gap = text.find("::");
    if (gap == std::string_view::npos) {
        return ipv6Groups(text) == 8;
    }
    const std::string_view before = text.substr(0, gap);
    const std::string_view after = text.substr(gap + 2);
    if (after.find("::") != std::string_view::npos || before.find('.') != std::string_view::npos) {
        return false;
    }
    const int head = ipv6Groups(before);
    const int tail = ipv6Groups(after);
    return head >= 0 && tail >= 0 && head + tail <= 7;
}

} // namespace

bool isAddressText(std::string_view text) { return isIPv4Text(text) || isIPv6Text(text); }

namespace {

// The endpoints are asked at once, so that a dead one costs the hello nothing
// and the whole probe stays within one time limit. Each request reports here;
// the first valid answer in is taken (of several in hand, the one earliest in
// the list), and the requests still running are stopped.
class EchoRace {
public:
    explicit EchoRace(std::size_t endpoints) : answers_(endpoints) {}

    void report(std::size_t index, std::string address) {
        std::lock_guard lock(mu_);
        answers_[index] = std::move(address);
        changed_.notify_all();
    }

    // Waits until an address is in or every request has ended without one.
    std::string winner() {
        std::unique_lock lock(mu_);
        std::string found;
        changed_.wait(lock, [&] {
            bool pending = false;
            for (const auto& answer : answers_) {
                if (!answer) {
                    pending = true;
                } else if (!answer->empty()) {
                    found = *answer;
                    return true;
                }
            }
            return !pending;
        });
        return found;
    }

private:
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<std::optional<std::string>> answers_; // empty once a request ended without an address
};

// One endpoint's answer: its text when that is an address, else empty.
std::string askEndpoint(const std::string& url, const ExternalIPOptions& options, base::StopToken stop) {
    web::HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.timeout = options.timeout;
    request.readBody = true;
    request.trustedCaFile = options.trustedCaFile;
    request.stop = std::move(stop);
    // Runs at every hello: kept off libcurl, which only HTTP checks need.
    request.lean = true;
    auto response = web::httpRequest(request);
    if (!response) {
        return {};
    }
    // An address counts whatever the status (some services report it with an
    // error status); anything else, an error page say, does not.
    std::string answer = trimUnicodeSpace(response.value().body);
    return isAddressText(answer) ? answer : std::string();
}

} // namespace

std::string fetchExternalIP(const ExternalIPOptions& options) {
    if (options.endpoints.empty()) {
        return {};
    }
    EchoRace race(options.endpoints.size());
    base::StopSource stopRest;
    std::vector<std::thread> requests;
    requests.reserve(options.endpoints.size());
    for (std::size_t i = 0; i < options.endpoints.size(); ++i) {
        auto ask = [&, i] {
            std::string address;
            try {
                address = askEndpoint(options.endpoints[i], options, stopRest.get_token());
            } catch (const std::exception& e) {
                base::logLine("ip echo: " + std::string(e.what()));
            }
            race.report(i, std::move(address));
        };
        try {
            requests.emplace_back(ask);
        } catch (const std::system_error& e) {
            base::logLine("ip echo: no thread for a request: " + std::string(e.what()));
            ask(); // asked here instead, in turn
        }
    }
    std::string address = race.winner();
    // The others end at once on the stop (or by their time limit), so none
    // outlives the probe.
    stopRest.request_stop();
    for (auto& request : requests) {
        request.join();
    }
    return address;
}

protocol::AgentHelloRuntime collectRuntime() {
    protocol::AgentHelloRuntime runtime;
    runtime.Platform = host::agentPlatform();
    runtime.Arch = host::agentArch();
    if (auto summary = host::hostSummary()) {
        runtime.Release = summary.value().osFamily;
    }
    if (auto memory = host::physicalMemory()) {
        runtime.MemTotalMiB = static_cast<std::int64_t>(memory.value().totalBytes / kMiB);
    }
    const std::string drive = host::systemDrivePath();
    if (auto usage = host::volumeUsage(drive)) {
        runtime.Disk = protocol::AgentHelloDisk{drive, static_cast<std::int64_t>(usage.value().totalBytes / kMiB),
                                                static_cast<std::int64_t>(usage.value().freeBytes / kMiB)};
    }
    return runtime;
}

} // namespace kestrune::session
