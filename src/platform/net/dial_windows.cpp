#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <algorithm>
#include <cstring>

#include "base/utf.h"
#include "platform/error_text_windows.h"
#include "platform/net/addr_info.h"
#include "platform/net/dial_os.h"

namespace kestrune::platform::netos {
namespace {

std::vector<Endpoint> endpointsOf(const ADDRINFOW* list) {
    std::vector<Endpoint> endpoints;
    for (const ADDRINFOW* entry = list; entry != nullptr; entry = entry->ai_next) {
        if ((entry->ai_family != AF_INET && entry->ai_family != AF_INET6) ||
            entry->ai_addrlen > sizeof(Endpoint::storage)) {
            continue;
        }
        Endpoint endpoint;
        std::memcpy(endpoint.storage.data(), entry->ai_addr, entry->ai_addrlen);
        endpoint.length = static_cast<int>(entry->ai_addrlen);
        endpoint.v6 = entry->ai_family == AF_INET6;
        wchar_t ip[NI_MAXHOST] = {};
        if (GetNameInfoW(entry->ai_addr, static_cast<socklen_t>(entry->ai_addrlen), ip, NI_MAXHOST, nullptr, 0,
                         NI_NUMERICHOST) == 0) {
            endpoint.ip = base::fromWide(ip);
        }
        endpoints.push_back(std::move(endpoint));
    }
    return endpoints;
}

} // namespace

base::Result<std::vector<Endpoint>> resolveEndpoints(const std::string& host, int port, Resolve how) {
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = (how == Resolve::LiteralOnly ? AI_NUMERICHOST : 0) | AI_NUMERICSERV;
    ADDRINFOW* list = nullptr;
    const int rc = GetAddrInfoW(base::toWide(host).c_str(), std::to_wstring(port).c_str(), &hints, &list);
    if (rc != 0) {
        return base::Error{socketErrorText(rc)};
    }
    const net::AddrInfoList<ADDRINFOW> owned(list);
    return endpointsOf(owned.get());
}

// The same wording as on other systems for the causes a check commonly
// meets, so results read alike whatever the agent runs on.
std::string socketErrorText(int code) {
    switch (code) {
    case WSAECONNREFUSED:
        return "connection refused";
    case WSAENETUNREACH:
        return "network is unreachable";
    case WSAEHOSTUNREACH:
        return "no route to host";
    case WSAETIMEDOUT:
        return "connection timed out";
    case WSAECONNRESET:
        return "connection reset by peer";
    case WSAEADDRNOTAVAIL:
        return "cannot assign requested address";
    case WSAEACCES:
        return "permission denied";
    case WSAEAFNOSUPPORT:
        return "address family not supported by protocol";
    case WSAEINVAL:
        return "invalid argument";
    case WSAHOST_NOT_FOUND:
    case WSANO_DATA:
        return "no such host";
    default:
        break;
    }
    // A cause ends the error, so the system's closing full stop goes.
    std::string text = windowsErrorText(static_cast<DWORD>(code));
    // The empty check must come first, as back() on an empty string is undefined.
    if (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    return text;
}

OpenedSocket openEngineSocket(int family, int type, int protocol) {
    const SOCKET socket =
        ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    // SOCKET is unsigned, so a failure is told by INVALID_SOCKET and not by a negative value; it
    // is mapped to -1, the mark startConnect tests for.
    if (socket == INVALID_SOCKET) {
        return OpenedSocket{-1, WSAGetLastError()};
    }
    return OpenedSocket{static_cast<std::intptr_t>(socket), 0};
}

ConnectStart startConnect(const Endpoint& endpoint) {
    const auto opened = openEngineSocket(endpoint.v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (opened.handle == -1) {
        return {ConnectStart::State::NoSocket, -1, false, opened.error};
    }
    return {ConnectStart::State::Pending, opened.handle, false, 0};
}

int pendingConnectError(std::intptr_t handle) {
    int error = 0;
    int size = sizeof error;
    // As on Linux, 0 means the connect succeeded; a failing getsockopt is reported as the
    // connect's own error.
    if (::getsockopt(static_cast<SOCKET>(handle), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0) {
        return WSAGetLastError();
    }
    return error;
}

void closeSocket(std::intptr_t handle) noexcept { ::closesocket(static_cast<SOCKET>(handle)); }

base::Result<BegunConnect> beginConnect(const Endpoint& endpoint) {
    const int family = endpoint.v6 ? AF_INET6 : AF_INET;
    const SOCKET socket = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) {
        return base::Error{"socket: " + socketErrorText(WSAGetLastError())};
    }
    BegunConnect begun{TcpConnection(static_cast<std::intptr_t>(socket)), false};
    u_long nonBlocking = 1;
    if (::ioctlsocket(socket, FIONBIO, &nonBlocking) != 0) {
        return base::Error{"socket: " + socketErrorText(WSAGetLastError())};
    }
    if (::connect(socket, reinterpret_cast<const sockaddr*>(endpoint.storage.data()), endpoint.length) == 0) {
        return begun;
    }
    if (const int code = WSAGetLastError(); code != WSAEWOULDBLOCK) {
        return base::Error{"connect: " + socketErrorText(code)};
    }
    begun.pending = true;
    return begun;
}

base::Result<bool> waitConnectEnded(std::intptr_t handle, std::chrono::steady_clock::duration wait) {
    const auto socket = static_cast<SOCKET>(handle);
    const auto micros = std::chrono::ceil<std::chrono::microseconds>(wait);
    timeval timeout{};
    timeout.tv_sec = static_cast<long>(micros.count() / 1000000);
    timeout.tv_usec = static_cast<long>(micros.count() % 1000000);
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(socket, &writable);
    FD_SET(socket, &failed);
    const int ready = ::select(0, nullptr, &writable, &failed, &timeout);
    if (ready == SOCKET_ERROR) {
        return base::Error{"select: " + socketErrorText(WSAGetLastError())};
    }
    return ready > 0;
}

} // namespace kestrune::platform::netos
