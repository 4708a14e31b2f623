#include "net/raw_socket.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "net/socket_address.h"
#include "net/socket_error.h"

namespace kestrune::net {
namespace {

// Raw socket errors read as the system writes them, of the code's kind.
base::Error rawSocketError(std::string_view call, int code) {
    return socketError(call, code, SocketWording::SystemCause);
}

// An eventfd that becomes readable when the stop is requested, so a poll on
// the socket wakes for the stop as well.
class StopWake {
public:
    explicit StopWake(base::StopToken stop) {
        if (!stop.stop_possible()) {
            return;
        }
        fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd_ >= 0) {
            callback_.emplace(stop, Fire{fd_});
        }
    }
    ~StopWake() {
        callback_.reset(); // no callback may write after the close
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    StopWake(const StopWake&) = delete;
    StopWake& operator=(const StopWake&) = delete;
    int fd() const { return fd_; }

private:
    struct Fire {
        int fd;
        void operator()() const {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
        }
    };
    int fd_ = -1;
    std::optional<base::StopCallback<Fire>> callback_;
};

} // namespace

base::Result<RawIcmpSocket> RawIcmpSocket::open(IpFamily family) {
    const int domain = family == IpFamily::v4 ? AF_INET : AF_INET6;
    const int protocol = family == IpFamily::v4 ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6};
    const int fd = ::socket(domain, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        return rawSocketError("socket", errno);
    }
    RawIcmpSocket socket(fd, family);
    sockaddr_storage any{};
    socklen_t length = 0;
    if (family == IpFamily::v4) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&any);
        v4->sin_family = AF_INET;
        length = sizeof(sockaddr_in);
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&any);
        v6->sin6_family = AF_INET6;
        length = sizeof(sockaddr_in6);
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), length) != 0) {
        return rawSocketError("bind", errno);
    }
    return socket;
}

RawIcmpSocket::RawIcmpSocket(std::intptr_t handle, IpFamily family) : handle_(handle), family_(family) {}

RawIcmpSocket::RawIcmpSocket(RawIcmpSocket&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), family_(other.family_) {}

RawIcmpSocket& RawIcmpSocket::operator=(RawIcmpSocket&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, -1);
        family_ = other.family_;
    }
    return *this;
}

RawIcmpSocket::~RawIcmpSocket() { close(); }

std::intptr_t RawIcmpSocket::release() noexcept { return std::exchange(handle_, -1); }

void RawIcmpSocket::close() noexcept {
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));
        handle_ = -1;
    }
}

base::Status RawIcmpSocket::setHopLimit(int hops) {
    const int fd = static_cast<int>(handle_);
    const int result = family_ == IpFamily::v4 ? ::setsockopt(fd, IPPROTO_IP, IP_TTL, &hops, sizeof hops)
                                               : ::setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops);
    if (result != 0) {
        return rawSocketError("set hop limit", errno);
    }
    return {};
}

base::Status RawIcmpSocket::keepOnlyEchoReplies(std::uint16_t identifier) {
    // A raw IPv4 socket's filter sees the IP header first (its length in the
    // low nibble of byte 0); a raw ICMPv6 one starts at the ICMPv6 header.
    const bool v4 = family_ == IpFamily::v4;
    const std::uint8_t replyType = v4 ? 0 : 129;
    std::vector<sock_filter> program;
    if (v4) {
        program.push_back(BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0));
    } else {
        program.push_back(BPF_STMT(BPF_LDX | BPF_IMM, 0));
    }
    program.push_back(BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, replyType, 0, 3));
    program.push_back(BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, identifier, 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, 0));
    sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    if (::setsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) != 0) {
        return rawSocketError("attach filter", errno);
    }
    // Until the filter was in place the socket took every ICMP message on
    // the host. On a busy host that backlog fills the receive buffer, and
    // the kernel then drops the very replies this socket waits for.
    std::uint8_t discard[1];
    while (::recv(static_cast<int>(handle_), discard, sizeof discard, MSG_DONTWAIT | MSG_TRUNC) >= 0) {
    }
    return {};
}

base::Status RawIcmpSocket::sendTo(const IpAddress& to, std::span<const std::uint8_t> message) {
    sockaddr_storage target{};
    const socklen_t length = net::toSockaddr(to, 0, target);
    for (;;) {
        const auto sent = ::sendto(static_cast<int>(handle_), message.data(), message.size(), 0,
                                   reinterpret_cast<const sockaddr*>(&target), length);
        if (sent >= 0) {
            return {};
        }
        if (errno != EINTR) {
            return rawSocketError("sendto", errno);
        }
    }
}

base::Result<RawIcmpSocket::Received> RawIcmpSocket::receive(std::span<std::uint8_t> buffer,
                                                             std::chrono::steady_clock::time_point deadline,
                                                             base::StopToken stop) {
    StopWake wake(stop);
    const int fd = static_cast<int>(handle_);
    for (;;) {
        if (stop.stop_requested()) {
            return Received{Wait::stopped, 0};
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            return Received{Wait::timeout, 0};
        }
        // Round up so a wait never ends a moment before its deadline.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
        const int ready = ::poll(fds, wake.fd() >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(ms, 60000)));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return rawSocketError("poll", errno);
        }
        if (ready == 0 || (fds[0].revents & (POLLIN | POLLERR)) == 0) {
            continue;
        }
        const auto got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got >= 0) {
            return Received{Wait::data, static_cast<std::size_t>(got)};
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            continue;
        }
        // A raw socket reports ICMP errors of earlier sends here; they end
        // nothing, the run simply goes on waiting.
        if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) {
            continue;
        }
        return rawSocketError("recv", errno);
    }
}

} // namespace kestrune::net
