#include "platform/udp_socket.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <climits>
#include <mutex>

namespace kestrune::platform {
namespace {

std::string systemErrorText(DWORD code) {
    char* text = nullptr;
    const DWORD length = ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                              FORMAT_MESSAGE_IGNORE_INSERTS,
                                          nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = length > 0 && text != nullptr ? std::string(text, length) : std::string();
    ::LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
        message.pop_back();
    }
    return message.empty() ? "error " + std::to_string(code) : message;
}

// Winsock stays initialised for the life of the process: sockets are made
// from many threads and tearing it down would pull the rug from under them.
Status startWinsock() {
    static const int code = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (code != 0) {
        return Error{"WSAStartup: " + systemErrorText(static_cast<DWORD>(code))};
    }
    return Status::success();
}

class Socket {
public:
    explicit Socket(SOCKET socket = INVALID_SOCKET) : socket_(socket) {}
    Socket(Socket&& other) noexcept : socket_(other.socket_) { other.socket_ = INVALID_SOCKET; }
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            close();
            socket_ = other.socket_;
            other.socket_ = INVALID_SOCKET;
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { close(); }
    SOCKET get() const { return socket_; }

private:
    void close() {
        if (socket_ != INVALID_SOCKET) {
            ::closesocket(socket_);
            socket_ = INVALID_SOCKET;
        }
    }
    SOCKET socket_;
};

class Event {
public:
    explicit Event(HANDLE handle = nullptr) : handle_(handle) {}
    Event(Event&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    Event& operator=(Event&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = other.handle_;
            other.handle_ = nullptr;
        }
        return *this;
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    ~Event() { close(); }
    HANDLE get() const { return handle_; }

private:
    void close() {
        if (handle_ != nullptr) {
            ::CloseHandle(handle_);
            handle_ = nullptr;
        }
    }
    HANDLE handle_;
};

struct AddrInfoDeleter {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

struct Lookup {
    int code = WSANO_RECOVERY;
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
    out.list.reset(out.code == 0 ? list : nullptr);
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

Result<AddrInfoList> resolve(const std::string& host, std::uint16_t port, Clock::duration limit,
                             std::stop_token stop) {
    const std::string service = std::to_string(port);
    Lookup literal;
    lookUp(literal, host, service, AI_NUMERICHOST);
    if (literal.code == 0) {
        return std::move(literal.list);
    }
    auto named = std::make_shared<Lookup>();
    const bool finished = detail::runWithin([named, host, service] { lookUp(*named, host, service, 0); },
                                            deadlineAfter(limit), stop);
    if (!finished) {
        return Error{"lookup " + host + ": " + (stop.stop_requested() ? "cancelled" : "timed out")};
    }
    if (named->code != 0) {
        return Error{"lookup " + host + ": " + systemErrorText(static_cast<DWORD>(named->code))};
    }
    return std::move(named->list);
}

} // namespace

struct UdpSocket::Impl {
    Socket socket;
    Event readable; // signalled by Winsock when a datagram (or an error) arrives
    Event wake;     // signalled by a stop request, so a wait ends at once
    std::string remote;
};

Result<UdpSocket> UdpSocket::connect(const std::string& host, std::uint16_t port, Clock::duration resolveLimit,
                                     std::stop_token stop) {
    if (auto started = startWinsock(); !started) {
        return Error{started.error()};
    }
    auto addresses = resolve(host, port, resolveLimit, stop);
    if (!addresses) {
        return Error{addresses.error()};
    }
    std::string lastError = "no address";
    for (const addrinfo* entry = addresses->get(); entry != nullptr; entry = entry->ai_next) {
        const std::string remote = addressText(entry->ai_addr);
        Socket socket(::WSASocketW(entry->ai_family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
        if (socket.get() == INVALID_SOCKET ||
            ::connect(socket.get(), entry->ai_addr, static_cast<int>(entry->ai_addrlen)) != 0) {
            lastError = "dial udp " + remote + ": " + systemErrorText(static_cast<DWORD>(::WSAGetLastError()));
            continue;
        }
        Event readable(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
        Event wake(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (readable.get() == nullptr || wake.get() == nullptr) {
            return Error{"CreateEvent: " + systemErrorText(::GetLastError())};
        }
        // Also makes the socket non-blocking, which the receive loop relies on.
        if (::WSAEventSelect(socket.get(), readable.get(), FD_READ) != 0) {
            return Error{"WSAEventSelect: " + systemErrorText(static_cast<DWORD>(::WSAGetLastError()))};
        }
        auto impl = std::make_unique<Impl>();
        impl->socket = std::move(socket);
        impl->readable = std::move(readable);
        impl->wake = std::move(wake);
        impl->remote = remote;
        return UdpSocket(std::move(impl));
    }
    return Error{lastError};
}

UdpSocket::UdpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UdpSocket::UdpSocket(UdpSocket&&) noexcept = default;
UdpSocket& UdpSocket::operator=(UdpSocket&&) noexcept = default;
UdpSocket::~UdpSocket() = default;

const std::string& UdpSocket::remote() const { return impl_->remote; }

Status UdpSocket::send(std::span<const std::uint8_t> datagram) {
    if (datagram.size() > static_cast<std::size_t>(INT_MAX)) {
        return Error{"write udp " + impl_->remote + ": datagram too large"};
    }
    const int sent = ::send(impl_->socket.get(), reinterpret_cast<const char*>(datagram.data()),
                            static_cast<int>(datagram.size()), 0);
    if (sent == SOCKET_ERROR) {
        return Error{"write udp " + impl_->remote + ": " +
                     systemErrorText(static_cast<DWORD>(::WSAGetLastError()))};
    }
    return Status::success();
}

Result<UdpSocket::Received> UdpSocket::receive(Clock::time_point deadline, std::stop_token stop) {
    const HANDLE wake = impl_->wake.get();
    std::stop_callback onStop(stop, [wake] { ::SetEvent(wake); });
    std::vector<std::uint8_t> buffer(65536);
    while (true) {
        if (stop.stop_requested()) {
            return Received{Received::Kind::Stopped, {}};
        }
        const int got = ::recv(impl_->socket.get(), reinterpret_cast<char*>(buffer.data()),
                               static_cast<int>(buffer.size()), 0);
        if (got != SOCKET_ERROR) {
            buffer.resize(static_cast<std::size_t>(got));
            return Received{Received::Kind::Datagram, std::move(buffer)};
        }
        const int code = ::WSAGetLastError();
        if (code != WSAEWOULDBLOCK && code != WSAEINTR) {
            return Error{"read udp " + impl_->remote + ": " + systemErrorText(static_cast<DWORD>(code))};
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            return Received{Received::Kind::TimedOut, {}};
        }
        // Rounded up, so a wait never ends just before the deadline and spins.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        const HANDLE waits[2] = {impl_->readable.get(), wake};
        const DWORD limit = static_cast<DWORD>(std::min<decltype(left)>(left, INFINITE - 1));
        if (::WaitForMultipleObjects(2, waits, FALSE, limit) == WAIT_FAILED) {
            return Error{"wait: " + systemErrorText(::GetLastError())};
        }
    }
}

} // namespace kestrune::platform
