#include "platform/udp_socket.h"
#include "platform/udp_socket_os.h"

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
base::Status startWinsock() {
    static const int code = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (code != 0) {
        return base::Error{"WSAStartup: " + systemErrorText(static_cast<DWORD>(code))};
    }
    return base::Status::success();
}

// Owns one system object and closes it on every way out.
template <class T, auto kNone, auto kClose>
class Owned {
public:
    explicit Owned(T value = kNone) : value_(value) {}
    Owned(Owned&& other) noexcept : value_(other.value_) { other.value_ = kNone; }
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) {
            close();
            value_ = other.value_;
            other.value_ = kNone;
        }
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { close(); }
    T get() const { return value_; }

private:
    void close() {
        if (value_ != kNone) {
            kClose(value_);
            value_ = kNone;
        }
    }
    T value_;
};

using Socket = Owned<SOCKET, INVALID_SOCKET, [](SOCKET socket) { ::closesocket(socket); }>;
using Event = Owned<HANDLE, nullptr, [](HANDLE handle) { ::CloseHandle(handle); }>;

} // namespace

namespace udpos {
std::string lookupErrorText(int code, int) { return systemErrorText(static_cast<DWORD>(code)); }
} // namespace udpos

struct UdpSocket::Impl {
    Socket socket;
    Event readable; // signalled by Winsock when a datagram (or an error) arrives
    Event wake;     // signalled by a stop request, so a wait ends at once
    std::string remote;
};

base::Result<UdpSocket> UdpSocket::connect(const std::string& host, std::uint16_t port, base::Clock::duration resolveLimit,
                                     base::StopToken stop) {
    if (auto started = startWinsock(); !started) {
        return base::Error{started.error()};
    }
    auto addresses = udpos::resolve(host, port, resolveLimit, stop);
    if (!addresses) {
        return base::Error{addresses.error()};
    }
    std::string lastError = "no address";
    for (const addrinfo* entry = addresses->get(); entry != nullptr; entry = entry->ai_next) {
        const std::string remote = udpos::addressText(entry->ai_addr);
        Socket socket(::WSASocketW(entry->ai_family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
        if (socket.get() == INVALID_SOCKET ||
            ::connect(socket.get(), entry->ai_addr, static_cast<int>(entry->ai_addrlen)) != 0) {
            lastError = "dial udp " + remote + ": " + systemErrorText(static_cast<DWORD>(::WSAGetLastError()));
            continue;
        }
        Event readable(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
        Event wake(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (readable.get() == nullptr || wake.get() == nullptr) {
            return base::Error{"CreateEvent: " + systemErrorText(::GetLastError())};
        }
        // Also makes the socket non-blocking, which the receive loop relies on.
        if (::WSAEventSelect(socket.get(), readable.get(), FD_READ) != 0) {
            return base::Error{"WSAEventSelect: " + systemErrorText(static_cast<DWORD>(::WSAGetLastError()))};
        }
        auto impl = std::make_unique<Impl>();
        impl->socket = std::move(socket);
        impl->readable = std::move(readable);
        impl->wake = std::move(wake);
        impl->remote = remote;
        return UdpSocket(std::move(impl));
    }
    return base::Error{lastError};
}

UdpSocket::UdpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UdpSocket::UdpSocket(UdpSocket&&) noexcept = default;
UdpSocket& UdpSocket::operator=(UdpSocket&&) noexcept = default;
UdpSocket::~UdpSocket() = default;

const std::string& UdpSocket::remote() const { return impl_->remote; }

base::Status UdpSocket::send(std::span<const std::uint8_t> datagram) {
    if (datagram.size() > static_cast<std::size_t>(INT_MAX)) {
        return base::Error{"write udp " + impl_->remote + ": datagram too large"};
    }
    const int sent = ::send(impl_->socket.get(), reinterpret_cast<const char*>(datagram.data()),
                            static_cast<int>(datagram.size()), 0);
    if (sent == SOCKET_ERROR) {
        return base::Error{"write udp " + impl_->remote + ": " +
                     systemErrorText(static_cast<DWORD>(::WSAGetLastError()))};
    }
    return base::Status::success();
}

base::Result<UdpSocket::Received> UdpSocket::receive(base::Clock::time_point deadline, base::StopToken stop) {
    const HANDLE wake = impl_->wake.get();
    base::StopCallback onStop(stop, [wake] { ::SetEvent(wake); });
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
            return base::Error{"read udp " + impl_->remote + ": " + systemErrorText(static_cast<DWORD>(code))};
        }
        const auto now = base::Clock::now();
        if (now >= deadline) {
            return Received{Received::Kind::TimedOut, {}};
        }
        // Rounded up, so a wait never ends just before the deadline and spins.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        const HANDLE waits[2] = {impl_->readable.get(), wake};
        const DWORD limit = static_cast<DWORD>(std::min<decltype(left)>(left, INFINITE - 1));
        if (::WaitForMultipleObjects(2, waits, FALSE, limit) == WAIT_FAILED) {
            return base::Error{"wait: " + systemErrorText(::GetLastError())};
        }
    }
}

} // namespace kestrune::platform
