/*
 * Opens a raw ICMP socket for one IP family, sends messages through it and receives under a
 * deadline and a stop request. Opening starts Winsock, creates the socket and binds it, so the
 * object handed back can already receive. The object owns its handle, and INVALID_SOCKET marks an
 * empty one; moving from it, releasing and closing all leave that mark, so its destructor has
 * nothing left to close. Receiving tries the socket first and sleeps on two events only when
 * nothing is queued.
 */
#include "net/raw_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "net/sockets.h"
#include "net/socket_address.h"
#include "net/socket_error.h"
#include "base/utf.h"
#include "os/error_text_windows.h"

namespace kestrune::net {
namespace {

// Raw socket errors read as the system writes them, of the code's kind.
base::Error rawSocketError(std::string_view call, int code) {
    return socketError(call, code, SocketWording::SystemCause);
}

// INVALID_SOCKET has all bits set, so it is stored as -1 and still compares equal after the cast
// back.
SOCKET asSocket(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

struct EventDeleter {
    void operator()(void* event) const { ::WSACloseEvent(static_cast<WSAEVENT>(event)); }
};
using UniqueEvent = std::unique_ptr<void, EventDeleter>;

} // namespace

base::Result<RawIcmpSocket> RawIcmpSocket::open(IpFamily family) {
    net::startSockets();
    const int domain = family == IpFamily::v4 ? AF_INET : AF_INET6;
    const int protocol = family == IpFamily::v4 ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6};
    const SOCKET handle =
        ::WSASocketW(domain, SOCK_RAW, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (handle == INVALID_SOCKET) {
        return rawSocketError("socket", ::WSAGetLastError());
    }
    // From here the object owns the handle, so the early return on a failed bind closes it through
    // the destructor.
    RawIcmpSocket socket(static_cast<std::intptr_t>(handle), family);
    // Without a socket filter every raw socket queues every ICMP message of
    // the host; a roomier buffer keeps concurrent runs from losing replies.
    // Best effort: the system may cap it.
    const int bufferBytes = 1 << 20;
    ::setsockopt(handle, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bufferBytes), sizeof bufferBytes);
    // Winsock delivers nothing to a raw socket that is not bound.
    sockaddr_storage any{};
    // The address stays all zero, the wildcard, so only the family and its matching length are
    // filled in.
    int length = 0;
    if (family == IpFamily::v4) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&any);
        v4->sin_family = AF_INET;
        length = sizeof(sockaddr_in);
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&any);
        v6->sin6_family = AF_INET6;
        length = sizeof(sockaddr_in6);
    }
    if (::bind(handle, reinterpret_cast<const sockaddr*>(&any), length) != 0) {
        return rawSocketError("bind", ::WSAGetLastError());
    }
    return socket;
}

RawIcmpSocket::RawIcmpSocket(std::intptr_t handle, IpFamily family) : handle_(handle), family_(family) {}

RawIcmpSocket::RawIcmpSocket(RawIcmpSocket&& other) noexcept
    : handle_(std::exchange(other.handle_, static_cast<std::intptr_t>(INVALID_SOCKET))), family_(other.family_) {}

// Closes the handle held so far before taking the other's; without the self check, a self-move
// would close the very socket it should keep.
RawIcmpSocket& RawIcmpSocket::operator=(RawIcmpSocket&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, static_cast<std::intptr_t>(INVALID_SOCKET));
        family_ = other.family_;
    }
    return *this;
}

RawIcmpSocket::~RawIcmpSocket() { close(); }

// The caller must close the returned handle, as the destructor no longer will.
std::intptr_t RawIcmpSocket::release() noexcept {
    return std::exchange(handle_, static_cast<std::intptr_t>(INVALID_SOCKET));
}

void RawIcmpSocket::close() noexcept {
    if (asSocket(handle_) != INVALID_SOCKET) {
        ::closesocket(asSocket(handle_));
        handle_ = static_cast<std::intptr_t>(INVALID_SOCKET);
    }
}

// The limit stays on the socket and applies to each later send until it is set again.
base::Status RawIcmpSocket::setHopLimit(int hops) {
    const DWORD value = static_cast<DWORD>(hops);
    const int result = family_ == IpFamily::v4 ? ::setsockopt(asSocket(handle_), IPPROTO_IP, IP_TTL,
                                                              reinterpret_cast<const char*>(&value), sizeof value)
                                               : ::setsockopt(asSocket(handle_), IPPROTO_IPV6, IPV6_UNICAST_HOPS,
                                                              reinterpret_cast<const char*>(&value), sizeof value);
    if (result != 0) {
        return rawSocketError("set hop limit", ::WSAGetLastError());
    }
    return {};
}

// Winsock has no socket filter; the caller's own checks do the work.
base::Status RawIcmpSocket::keepOnlyEchoReplies(std::uint16_t) { return {}; }

base::Status RawIcmpSocket::sendTo(const IpAddress& to, std::span<const std::uint8_t> message) {
    sockaddr_storage target{};
    // Port 0, since ICMP has no ports; for IPv6 the zone travels along in the scope id.
    const int length = net::toSockaddr(to, 0, target);
    const int sent = ::sendto(asSocket(handle_), reinterpret_cast<const char*>(message.data()),
                              static_cast<int>(message.size()), 0, reinterpret_cast<const sockaddr*>(&target), length);
    if (sent == SOCKET_ERROR) {
        return rawSocketError("sendto", ::WSAGetLastError());
    }
    return {};
}

// Gives one datagram per call, or says that the deadline or a stop ended the wait. For IPv4 the
// bytes start with the IP header, for IPv6 with the ICMPv6 message itself.
base::Result<RawIcmpSocket::Received> RawIcmpSocket::receive(std::span<std::uint8_t> buffer,
                                                             std::chrono::steady_clock::time_point deadline,
                                                             base::StopToken stop) {
    // One event for the socket, one for the stop: the wait ends on the first.
    UniqueEvent readable(::WSACreateEvent());
    UniqueEvent stopped(::WSACreateEvent());
    // WSA_INVALID_EVENT is null, so the unique_ptr of a failed creation closes nothing.
    if (readable.get() == WSA_INVALID_EVENT || stopped.get() == WSA_INVALID_EVENT) {
        return rawSocketError("create event", ::WSAGetLastError());
    }
    // This also switches the socket to non-blocking, which the loop relies on: recv must return
    // WSAEWOULDBLOCK rather than block past the deadline.
    if (::WSAEventSelect(asSocket(handle_), readable.get(), FD_READ) != 0) {
        return rawSocketError("event select", ::WSAGetLastError());
    }
    struct Fire {
        WSAEVENT event;
        void operator()() const { ::WSASetEvent(event); }
    };
    std::optional<base::StopCallback<Fire>> onStop;
    onStop.emplace(stop, Fire{stopped.get()});
    // Leaves the socket as it was found, before the events are closed.
    struct Deselect {
        SOCKET socket;
        std::optional<base::StopCallback<Fire>>& callback;
        ~Deselect() {
            callback.reset();
            ::WSAEventSelect(socket, nullptr, 0);
        }
    } deselect{asSocket(handle_), onStop};

    for (;;) {
        if (stop.stop_requested()) {
            return Received{Wait::stopped, 0};
        }
        // Read before the clock is checked, so a deadline already past still collects a reply that
        // is waiting.
        const int got =
            ::recv(asSocket(handle_), reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0);
        if (got >= 0) {
            return Received{Wait::data, static_cast<std::size_t>(got)};
        }
        const int code = ::WSAGetLastError();
        // The datagram was longer than the buffer: the buffer is full and the rest is lost, so its
        // whole size is reported.
        if (code == WSAEMSGSIZE) {
            return Received{Wait::data, buffer.size()};
        }
        // Resets can report the fate of an earlier send and do not end the wait; like an empty
        // queue, they lead on to the deadline check.
        if (code != WSAEWOULDBLOCK && code != WSAECONNRESET && code != WSAENETRESET && code != WSAEINTR) {
            return rawSocketError("recv", code);
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            return Received{Wait::timeout, 0};
        }
        // Rounded up so that 0.4 ms left waits 1 ms instead of spinning on 0. With 90 s left it
        // waits 60000 ms, goes round the loop and waits for the remainder.
        const auto ms = std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 60000);
        WSAEVENT events[2] = {readable.get(), stopped.get()};
        const DWORD woke = ::WSAWaitForMultipleEvents(2, events, FALSE, static_cast<DWORD>(ms), FALSE);
        if (woke == WSA_WAIT_FAILED) {
            return rawSocketError("wait", ::WSAGetLastError());
        }
        ::WSAResetEvent(readable.get());
    }
}

} // namespace kestrune::net
