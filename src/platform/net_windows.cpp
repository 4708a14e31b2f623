/*
 * Resolves hosts to socket addresses and makes TCP connections through Winsock, with error texts
 * worded as on other systems. Winsock must be started through initSockets before the rest is used,
 * as the functions here do not start it themselves. Both lookups go through getAddrInfo and
 * endpointsOf, which copies the results out of the system's list. An Endpoint from there can be
 * passed to connectEndpoint, which waits in short slices so that a stop or the deadline can end
 * the attempt.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/net_os.h"
#include "base/utf.h"

namespace kestrune::platform {

void initSockets() {
    // Winsock stays up for the life of the process: sockets may be in use on
    // any thread until the very end, so it is never cleaned up.
    static std::once_flag once;
    // Threads that arrive during the first call wait for it to finish, so none goes on with
    // start-up half done.
    std::call_once(once, [] {
        WSADATA data{};
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

namespace netos {
namespace {

using Clock = std::chrono::steady_clock;

// A stop is noticed within this time while a connection attempt waits.
constexpr auto kStopPoll = std::chrono::milliseconds(50);

struct AddrInfoFree {
    void operator()(ADDRINFOW* list) const { FreeAddrInfoW(list); }
};
using AddrInfoList = std::unique_ptr<ADDRINFOW, AddrInfoFree>;

// The same wording as on other systems for the causes a check commonly
// meets, so results read alike whatever the agent runs on.
std::string winsockText(int code) {
    // Resolver codes come through here too: an unknown name and a name without address data both
    // read "no such host".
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
    wchar_t* message = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in message, hence
    // the cast and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone, as
    // there are no arguments to fill them.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::string text;
    if (length > 0 && message != nullptr) {
        text = base::fromWide(std::wstring_view(message, length));
    }
    LocalFree(message);
    // System messages end in a full stop and a line break, which would spoil a text that is put
    // after a prefix such as "connect: ".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
        text.pop_back();
    }
    // A code the system has no text for still gives a usable message, such as "winsock error
    // 12345".
    return text.empty() ? "winsock error " + std::to_string(code) : text;
}

std::vector<Endpoint> endpointsOf(const ADDRINFOW* list) {
    std::vector<Endpoint> endpoints;
    for (const ADDRINFOW* entry = list; entry != nullptr; entry = entry->ai_next) {
        // The length check guards the memcpy below: an address larger than the 128 bytes of
        // storage is skipped, not cut.
        if ((entry->ai_family != AF_INET && entry->ai_family != AF_INET6) ||
            entry->ai_addrlen > sizeof(Endpoint::storage)) {
            continue;
        }
        Endpoint endpoint;
        std::memcpy(endpoint.storage.data(), entry->ai_addr, entry->ai_addrlen);
        endpoint.length = static_cast<int>(entry->ai_addrlen);
        endpoint.v6 = entry->ai_family == AF_INET6;
        wchar_t ip[NI_MAXHOST] = {};
        // NI_NUMERICHOST only formats the address and asks no name service. If it fails, the
        // endpoint is kept with an empty ip.
        if (GetNameInfoW(entry->ai_addr, static_cast<socklen_t>(entry->ai_addrlen), ip, NI_MAXHOST, nullptr, 0,
                         NI_NUMERICHOST) == 0) {
            endpoint.ip = base::fromWide(ip);
        }
        endpoints.push_back(std::move(endpoint));
    }
    return endpoints;
}

base::Result<AddrInfoList> getAddrInfo(const std::string& host, int port, int flags) {
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // AI_NUMERICSERV has the port read as digits, so 443 is passed as "443" and no service name is
    // looked up.
    hints.ai_flags = flags | AI_NUMERICSERV;
    ADDRINFOW* list = nullptr;
    const int rc =
        GetAddrInfoW(base::toWide(host).c_str(), std::to_wstring(port).c_str(), &hints, &list);
    if (rc != 0) {
        return base::Error{winsockText(rc)};
    }
    return AddrInfoList(list);
}

} // namespace

// Any failure gives an empty list, so a caller cannot tell text that is no literal from another
// error.
std::vector<Endpoint> numericEndpoints(const std::string& host, int port) {
    auto list = getAddrInfo(host, port, AI_NUMERICHOST);
    return list ? endpointsOf(list->get()) : std::vector<Endpoint>{};
}

// Success may still bring an empty list, when endpointsOf skips every entry.
base::Result<std::vector<Endpoint>> lookupEndpoints(const std::string& host, int port) {
    auto list = getAddrInfo(host, port, 0);
    if (!list) {
        return base::Error{list.error()};
    }
    return endpointsOf(list->get());
}

std::string socketErrorText(int code) { return winsockText(code); }

// On failure the handle is -1 and error holds the Winsock code; on success error is 0. The caller
// has to close the handle.
OpenedSocket openEngineSocket(int family, int type, int protocol) {
    const SOCKET socket =
        ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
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

// A result of 0 means no error so far, not that the connection is made: an attempt still under way
// also reads 0. If the query itself fails, its own code is returned.
int pendingConnectError(std::intptr_t handle) {
    int error = 0;
    int size = sizeof error;
    if (::getsockopt(static_cast<SOCKET>(handle), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0) {
        return WSAGetLastError();
    }
    return error;
}

void closeSocket(std::intptr_t handle) noexcept { ::closesocket(static_cast<SOCKET>(handle)); }

base::Result<TcpConnection> connectEndpoint(const Endpoint& endpoint, Clock::time_point deadline, base::StopToken stop) {
    const int family = endpoint.v6 ? AF_INET6 : AF_INET;
    const SOCKET socket = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) {
        return base::Error{"socket: " + winsockText(WSAGetLastError())};
    }
    // The connection takes the handle at once, as none of the returns below closes the socket by
    // hand.
    TcpConnection connection(static_cast<std::intptr_t>(socket));
    // A blocking connect could outlast both the deadline and a stop. The mode is not changed back,
    // so the returned connection is still non-blocking.
    u_long nonBlocking = 1;
    if (::ioctlsocket(socket, FIONBIO, &nonBlocking) != 0) {
        return base::Error{"socket: " + winsockText(WSAGetLastError())};
    }
    if (::connect(socket, reinterpret_cast<const sockaddr*>(endpoint.storage.data()), endpoint.length) == 0) {
        return connection;
    }
    // WSAEWOULDBLOCK means that the attempt has started and goes on in the background; other codes
    // are final.
    if (const int code = WSAGetLastError(); code != WSAEWOULDBLOCK) {
        return base::Error{"connect: " + winsockText(code)};
    }
    for (;;) {
        if (stop.stop_requested()) {
            return base::Error{kCanceled};
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            return base::Error{kTimeout};
        }
        // Rounded up so that a remainder below a microsecond does not become a zero wait. With 2 s
        // left the slice is 50 ms, so tv_sec is 0 and tv_usec 50000; with 20 ms left it is 20000.
        const auto wait = std::chrono::ceil<std::chrono::microseconds>(std::min<Clock::duration>(deadline - now, kStopPoll));
        timeval timeout{};
        timeout.tv_sec = static_cast<long>(wait.count() / 1000000);
        timeout.tv_usec = static_cast<long>(wait.count() % 1000000);
        // select overwrites the sets with its result, so they are filled anew for each slice.
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(socket, &writable);
        // Winsock reports a failed connect in this set, not among the writable sockets; without it
        // a refused connection would look like a timeout.
        FD_SET(socket, &failed);
        const int ready = ::select(0, nullptr, &writable, &failed, &timeout);
        if (ready == SOCKET_ERROR) {
            return base::Error{"select: " + winsockText(WSAGetLastError())};
        }
        if (ready > 0) {
            break;
        }
    }
    // select only tells that the attempt has ended; SO_ERROR tells how, with 0 for a connection
    // made.
    int error = 0;
    int size = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0) {
        error = WSAGetLastError();
    }
    if (error != 0) {
        return base::Error{"connect: " + winsockText(error)};
    }
    return connection;
}

} // namespace netos
} // namespace kestrune::platform
