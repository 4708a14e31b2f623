#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "net/dial_os.h"
#include "net/socket_address.h"
#include "os/unique_fd.h"

namespace kestrune::net::netos {
std::string lookupFailureCause(const NameLookup& failed) {
    if (failed.failure == EAI_NONAME || failed.failure == EAI_NODATA) {
        return "no such host";
    }
    if (failed.failure == EAI_SYSTEM) {
        return socketErrorText(failed.systemError);
    }
    return ::gai_strerror(failed.failure);
}

std::string numericHostText(const IpAddress& address) {
    if (address.isV4()) {
        return address.text();
    }
    // As the system writes it: getnameinfo names a zone's interface ("fe80::1%eth0").
    sockaddr_storage storage{};
    const socklen_t length = net::toSockaddr(address, 0, storage);
    char text[NI_MAXHOST] = {};
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&storage), length, text, sizeof text, nullptr, 0,
                      NI_NUMERICHOST) != 0) {
        return address.text();
    }
    return text;
}

OpenedSocket openEngineSocket(int family, int type, int protocol) {
    const int fd = ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
    return fd < 0 ? OpenedSocket{-1, errno} : OpenedSocket{fd, 0};
}

bool engineSocketsStartNonBlocking() { return true; }

ConnectStart startConnect(const IpAddress& ip, int port) {
    const auto opened = openEngineSocket(ip.isV4() ? AF_INET : AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    if (opened.handle == -1) {
        return {ConnectStart::State::NoSocket, -1, false, opened.error};
    }
    os::UniqueFd fd(static_cast<int>(opened.handle));
    sockaddr_storage storage{};
    const socklen_t length = net::toSockaddr(ip, static_cast<std::uint16_t>(port), storage);
    const auto* address = reinterpret_cast<const sockaddr*>(&storage);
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
    if (::getsockopt(static_cast<int>(handle), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
        return errno;
    }
    return error;
}

void closeSocket(std::intptr_t handle) noexcept { ::close(static_cast<int>(handle)); }

} // namespace kestrune::net::netos
