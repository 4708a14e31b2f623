#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/net/addr_info.h"
#include "platform/net/dial_os.h"
#include "platform/unique_fd.h"

namespace kestrune::platform::netos {
namespace {

// The message of an errno in lower case, as network errors are usually shown.
std::string errnoText(int code) {
    char buffer[128] = {};
    // strerror_r here is the GNU form: the returned pointer may lead to a static string and leave
    // buffer untouched, so the return value is what counts.
    std::string text = strerror_r(code, buffer, sizeof buffer);
    if (!text.empty()) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

std::vector<Endpoint> endpointsOf(const addrinfo* list) {
    std::vector<Endpoint> endpoints;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        if ((entry->ai_family != AF_INET && entry->ai_family != AF_INET6) ||
            entry->ai_addrlen > sizeof(Endpoint::storage)) {
            continue;
        }
        Endpoint endpoint;
        std::memcpy(endpoint.storage.data(), entry->ai_addr, entry->ai_addrlen);
        endpoint.length = static_cast<int>(entry->ai_addrlen);
        endpoint.v6 = entry->ai_family == AF_INET6;
        char ip[NI_MAXHOST] = {};
        if (getnameinfo(entry->ai_addr, entry->ai_addrlen, ip, sizeof ip, nullptr, 0, NI_NUMERICHOST) == 0) {
            endpoint.ip = ip;
        }
        endpoints.push_back(std::move(endpoint));
    }
    return endpoints;
}

base::Result<net::AddrInfoList<>> getAddrInfo(const std::string& host, int port, int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = flags | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (rc != 0) {
        if (rc == EAI_NONAME || rc == EAI_NODATA) {
            return base::Error{"no such host"};
        }
        if (rc == EAI_SYSTEM) {
            return base::Error{errnoText(errno)};
        }
        return base::Error{gai_strerror(rc)};
    }
    return net::AddrInfoList<>(list);
}

} // namespace

base::Result<std::vector<Endpoint>> resolveEndpoints(const std::string& host, int port, Resolve how) {
    // A plain dotted quad, the common case, needs no resolver call; the
    // resolver still reads the rarer forms (IPv6, zones, short IPv4 forms).
    sockaddr_in v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<std::uint16_t>(port));
        std::vector<Endpoint> endpoints(1);
        std::memcpy(endpoints[0].storage.data(), &v4, sizeof v4);
        endpoints[0].length = static_cast<int>(sizeof v4);
        endpoints[0].ip = host; // what inet_pton accepts is already canonical
        return endpoints;
    }
    auto list = getAddrInfo(host, port, how == Resolve::LiteralOnly ? AI_NUMERICHOST : 0);
    if (!list) {
        return base::Error{list.error()};
    }
    return endpointsOf(list->get());
}

std::string socketErrorText(int code) { return errnoText(code); }

OpenedSocket openEngineSocket(int family, int type, int protocol) {
    const int fd = ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
    return fd < 0 ? OpenedSocket{-1, errno} : OpenedSocket{fd, 0};
}

ConnectStart startConnect(const Endpoint& endpoint) {
    const auto opened = openEngineSocket(endpoint.v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (opened.handle == -1) {
        return {ConnectStart::State::NoSocket, -1, false, opened.error};
    }
    UniqueFd fd(static_cast<int>(opened.handle));
    const auto* address = reinterpret_cast<const sockaddr*>(endpoint.storage.data());
    const auto length = static_cast<socklen_t>(endpoint.length);
    if (::connect(fd.get(), address, length) == 0) {
        return {ConnectStart::State::Connected, -1, true, 0};
    }
    int code = errno;
    if (code == EINPROGRESS) {
        // The second call tells a set-up that already ended from one in
        // progress, without waiting on the reactor for the local case.
        if (::connect(fd.get(), address, length) == 0 || errno == EISCONN) {
            return {ConnectStart::State::Connected, -1, true, 0};
        }
        code = errno;
        if (code == EALREADY || code == EINPROGRESS || code == EINTR) {
            return {ConnectStart::State::Pending, fd.release(), true, 0};
        }
    }
    return {ConnectStart::State::Failed, -1, true, code};
}

int pendingConnectError(std::intptr_t handle) {
    int error = 0;
    socklen_t size = sizeof error;
    // Reading SO_ERROR also clears it, so the outcome can be fetched once per attempt.
    if (::getsockopt(static_cast<int>(handle), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
        return errno;
    }
    return error;
}

void closeSocket(std::intptr_t handle) noexcept { ::close(static_cast<int>(handle)); }

base::Result<BegunConnect> beginConnect(const Endpoint& endpoint) {
    const int family = endpoint.v6 ? AF_INET6 : AF_INET;
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        return base::Error{"socket: " + errnoText(errno)};
    }
    BegunConnect begun{TcpConnection(fd), false};
    const auto* address = reinterpret_cast<const sockaddr*>(endpoint.storage.data());
    const auto length = static_cast<socklen_t>(endpoint.length);
    if (::connect(fd, address, length) == 0) {
        return begun;
    }
    if (errno != EINPROGRESS) {
        return base::Error{"connect: " + errnoText(errno)};
    }
    // A second connect tells a set-up that already ended (local peers end it
    // within the first call) from one still in progress, in one call instead
    // of a poll and a SO_ERROR read.
    if (::connect(fd, address, length) == 0 || errno == EISCONN) {
        return begun;
    }
    if (errno != EALREADY && errno != EINPROGRESS && errno != EINTR) {
        return base::Error{"connect: " + errnoText(errno)};
    }
    begun.pending = true;
    return begun;
}

base::Result<bool> waitConnectEnded(std::intptr_t handle, std::chrono::steady_clock::duration wait) {
    pollfd watch{static_cast<int>(handle), POLLOUT, 0};
    const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    const int ready = ::poll(&watch, 1, static_cast<int>(waitMs));
    if (ready < 0 && errno != EINTR) {
        return base::Error{"poll: " + errnoText(errno)};
    }
    return ready > 0;
}

} // namespace kestrune::platform::netos
