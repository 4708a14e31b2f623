/*
 * Implements the connected UDP socket on Linux: connect walks the resolved addresses until one
 * takes a socket, and send and receive then use that descriptor. receive never blocks in recv; it
 * tries a non-blocking read and, when nothing is queued, polls the socket together with an eventfd
 * that the stop callback writes to. Impl owns both descriptors, so they move and close together.
 */
#include "platform/udp_socket.h"
#include "platform/udp_socket_os.h"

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
            // release empties the other object before reset closes the old descriptor, so two
            // objects never own the same one.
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

} // namespace

namespace udpos {
std::string lookupErrorText(int code, int savedErrno) {
    // EAI_SYSTEM only says that the reason is in errno, hence the saved value; other codes have
    // their own text.
    return code == EAI_SYSTEM ? errnoText(savedErrno) : std::string(::gai_strerror(code));
}
} // namespace udpos

struct UdpSocket::Impl {
    Fd socket;
    Fd wake; // an eventfd a stop request writes to, so a wait ends at once
    std::string remote;
};

base::Result<UdpSocket> UdpSocket::connect(const std::string& host, std::uint16_t port, base::Clock::duration resolveLimit,
                                     base::StopToken stop) {
    auto addresses = udpos::resolve(host, port, resolveLimit, stop);
    if (!addresses) {
        return base::Error{addresses.error()};
    }
    std::string lastError = "no address";
    for (const addrinfo* entry = addresses->get(); entry != nullptr; entry = entry->ai_next) {
        const std::string remote = udpos::addressText(entry->ai_addr);
        Fd fd(::socket(entry->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
        // Connecting a UDP socket sends nothing: it fixes the peer, so success does not show that
        // anyone is listening. On failure fd closes itself as the loop moves on.
        if (fd.get() < 0 || ::connect(fd.get(), entry->ai_addr, entry->ai_addrlen) != 0) {
            lastError = "dial udp " + remote + ": " + errnoText(errno);
            continue;
        }
        Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        // A failed eventfd has nothing to do with the address, so the next entry is not tried.
        if (wake.get() < 0) {
            return base::Error{"eventfd: " + errnoText(errno)};
        }
        auto impl = std::make_unique<Impl>();
        impl->socket = std::move(fd);
        impl->wake = std::move(wake);
        impl->remote = remote;
        return UdpSocket(std::move(impl));
    }
    return base::Error{lastError};
}

UdpSocket::UdpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here because unique_ptr needs the complete Impl to
// delete it.
UdpSocket::UdpSocket(UdpSocket&&) noexcept = default;
UdpSocket& UdpSocket::operator=(UdpSocket&&) noexcept = default;
UdpSocket::~UdpSocket() = default;

const std::string& UdpSocket::remote() const { return impl_->remote; }

base::Status UdpSocket::send(std::span<const std::uint8_t> datagram) {
    // A datagram is sent whole or not at all, so there is no loop for a partial write.
    const ssize_t sent = ::send(impl_->socket.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL);
    if (sent < 0) {
        return base::Error{"write udp " + impl_->remote + ": " + errnoText(errno)};
    }
    return base::Status::success();
}

base::Result<UdpSocket::Received> UdpSocket::receive(base::Clock::time_point deadline, base::StopToken stop) {
    const int wakeFd = impl_->wake.get();
    base::StopCallback onStop(stop, [wakeFd] {
        const std::uint64_t one = 1;
        // Makes wakeFd readable, which ends the poll below. The eventfd is non-blocking, so this
        // write cannot hold up the thread that requests the stop.
        [[maybe_unused]] const ssize_t ignored = ::write(wakeFd, &one, sizeof one);
    });
    // Larger than a UDP payload over IPv4 can be (65535 - 20 - 8 = 65507 bytes), so such a
    // datagram is never cut short.
    std::vector<std::uint8_t> buffer(65536);
    while (true) {
        if (stop.stop_requested()) {
            return Received{Received::Kind::Stopped, {}};
        }
        // Read before the deadline is checked, so a datagram already queued is delivered even when
        // the deadline has passed. A result of 0 is an empty datagram, not an end of stream.
        const ssize_t got = ::recv(impl_->socket.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got >= 0) {
            buffer.resize(static_cast<std::size_t>(got));
            return Received{Received::Kind::Datagram, std::move(buffer)};
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return base::Error{"read udp " + impl_->remote + ": " + errnoText(errno)};
        }
        const auto now = base::Clock::now();
        if (now >= deadline) {
            return Received{Received::Kind::TimedOut, {}};
        }
        // Rounded up, so a wait never ends just before the deadline and spins.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd waits[2] = {{impl_->socket.get(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
        // poll takes an int, so a longer wait is capped and the loop simply waits again. Which
        // descriptor woke it is not examined: the next turn checks the stop token, the socket and
        // the clock afresh.
        if (::poll(waits, 2, static_cast<int>(std::min<decltype(left)>(left, INT_MAX))) < 0 && errno != EINTR) {
            return base::Error{"poll: " + errnoText(errno)};
        }
    }
}

} // namespace kestrune::platform
