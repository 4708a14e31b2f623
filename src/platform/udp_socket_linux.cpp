#include "platform/udp_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace kestrune::platform {
namespace {

std::string errnoText(int code) { return std::system_category().message(code); }

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_;
};

struct AddrInfoDeleter {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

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

std::string lookupError(const Lookup& lookup) {
    if (lookup.code == EAI_SYSTEM) {
        return errnoText(lookup.savedErrno);
    }
    return ::gai_strerror(lookup.code);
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
        return Error{"lookup " + host + ": " + lookupError(*named)};
    }
    return std::move(named->list);
}

} // namespace

struct UdpSocket::Impl {
    Fd socket;
    Fd wake; // an eventfd a stop request writes to, so a wait ends at once
    std::string remote;
};

Result<UdpSocket> UdpSocket::connect(const std::string& host, std::uint16_t port, Clock::duration resolveLimit,
                                     std::stop_token stop) {
    auto addresses = resolve(host, port, resolveLimit, stop);
    if (!addresses) {
        return Error{addresses.error()};
    }
    std::string lastError = "no address";
    for (const addrinfo* entry = addresses->get(); entry != nullptr; entry = entry->ai_next) {
        const std::string remote = addressText(entry->ai_addr);
        Fd fd(::socket(entry->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
        if (fd.get() < 0 || ::connect(fd.get(), entry->ai_addr, entry->ai_addrlen) != 0) {
            lastError = "dial udp " + remote + ": " + errnoText(errno);
            continue;
        }
        Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (wake.get() < 0) {
            return Error{"eventfd: " + errnoText(errno)};
        }
        auto impl = std::make_unique<Impl>();
        impl->socket = std::move(fd);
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
    const ssize_t sent = ::send(impl_->socket.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL);
    if (sent < 0) {
        return Error{"write udp " + impl_->remote + ": " + errnoText(errno)};
    }
    return Status::success();
}

Result<UdpSocket::Received> UdpSocket::receive(Clock::time_point deadline, std::stop_token stop) {
    const int wakeFd = impl_->wake.get();
    std::stop_callback onStop(stop, [wakeFd] {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(wakeFd, &one, sizeof one);
    });
    std::vector<std::uint8_t> buffer(65536);
    while (true) {
        if (stop.stop_requested()) {
            return Received{Received::Kind::Stopped, {}};
        }
        const ssize_t got = ::recv(impl_->socket.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got >= 0) {
            buffer.resize(static_cast<std::size_t>(got));
            return Received{Received::Kind::Datagram, std::move(buffer)};
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return Error{"read udp " + impl_->remote + ": " + errnoText(errno)};
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            return Received{Received::Kind::TimedOut, {}};
        }
        // Rounded up, so a wait never ends just before the deadline and spins.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd waits[2] = {{impl_->socket.get(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(waits, 2, static_cast<int>(std::min<decltype(left)>(left, INT_MAX))) < 0 && errno != EINTR) {
            return Error{"poll: " + errnoText(errno)};
        }
    }
}

} // namespace kestrune::platform
