#include "platform/net/udp_addresses.h"

#include <cerrno>
#include <optional>

namespace kestrune::platform {

namespace udpos {
namespace {

struct Lookup {
    int code = EAI_FAIL;
    int savedErrno = 0;
    AddrInfoList list;
};

void lookUp(Lookup& out, const std::string& host, const std::string& service, int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = flags | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    out.code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    out.savedErrno = errno;
    out.list.reset(out.code == 0 ? list : nullptr);
}

} // namespace

std::optional<AddrInfoList> literalAddresses(const std::string& host, std::uint16_t port) {
    Lookup literal;
    lookUp(literal, host, std::to_string(port), AI_NUMERICHOST);
    if (literal.code != 0) {
        return std::nullopt;
    }
    return std::move(literal.list);
}

base::Result<AddrInfoList> lookUpName(const std::string& host, std::uint16_t port) {
    Lookup named;
    lookUp(named, host, std::to_string(port), 0);
    if (named.code != 0) {
        return base::Error{"lookup " + host + ": " + lookupErrorText(named.code, named.savedErrno)};
    }
    return std::move(named.list);
}

std::string lookupCutShort(const std::string& host, bool stopped) {
    return "lookup " + host + ": " + (stopped ? "cancelled" : "timed out");
}

std::string addressText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        return std::string("[") + text + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
}

} // namespace udpos
} // namespace kestrune::platform
