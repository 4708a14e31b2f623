#include "service/status_channel.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <exception>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/log.h"
#include "os/unique_fd.h"
#include "os/thread_name.h"

namespace kestrune::service {
namespace {

// Beside the instance lock's abstract name: gone with the process however it
// ends, and in the same network namespace as the agent it describes.
sockaddr_un channelAddress(const std::string& instanceName, socklen_t& length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "kestrune-agent/" + instanceName + "/status";
    const std::size_t size = std::min(name.size(), sizeof address.sun_path - 1);
    std::memcpy(address.sun_path + 1, name.data(), size);
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
    return address;
}

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A peer that stops reading cannot hold the channel longer than this.
constexpr int kSendSeconds = 2;

bool peerIsRoot(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.uid == 0;
}

void answer(int fd, const std::string& report) {
    if (!peerIsRoot(fd)) {
        return; // closed unanswered: the reader sees a refusal
    }
    timeval timeout{kSendSeconds, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const char* data = report.data();
    std::size_t left = report.size();
    while (left > 0) {
        const ssize_t n = ::send(fd, data, left, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

} // namespace

struct StatusChannel::Serving {
    os::UniqueFd listener;
    os::UniqueFd wake; // an eventfd the destructor signals
    Report report;
    std::thread thread;

    void serve() {
        pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                base::logError(errnoText("status: channel wait failed"));
                return;
            }
            if (fds[1].revents != 0) {
                return;
            }
            os::UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!peer) {
                continue;
            }
            try {
                answer(peer.get(), report());
            } catch (const std::exception& error) {
                base::logError(std::string("status: report failed: ") + error.what());
            }
        }
    }

    ~Serving() {
        if (thread.joinable()) {
            const std::uint64_t one = 1;
            (void)!::write(wake.get(), &one, sizeof one);
            thread.join();
        }
    }
};

base::Result<StatusChannel> StatusChannel::open(const std::string& instanceName, Report report) {
    auto serving = std::make_unique<Serving>();
    serving->report = std::move(report);
    serving->listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!serving->listener) {
        return base::Error{errnoText("status: socket")};
    }
    socklen_t length = 0;
    const sockaddr_un address = channelAddress(instanceName, length);
    if (::bind(serving->listener.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        return base::Error{errnoText("status: bind")};
    }
    if (::listen(serving->listener.get(), 8) != 0) {
        return base::Error{errnoText("status: listen")};
    }
    serving->wake.reset(::eventfd(0, EFD_CLOEXEC));
    if (!serving->wake) {
        return base::Error{errnoText("status: eventfd")};
    }
    try {
        serving->thread = std::thread([raw = serving.get()] {
            os::nameThisThread("status");
            raw->serve();
        });
    } catch (const std::system_error& error) {
        return base::Error{std::string("status: cannot start: ") + error.what()};
    }
    return StatusChannel(std::move(serving));
}

StatusChannel::StatusChannel(std::unique_ptr<Serving> serving) : serving_(std::move(serving)) {}
StatusChannel::StatusChannel(StatusChannel&&) noexcept = default;
StatusChannel& StatusChannel::operator=(StatusChannel&&) noexcept = default;
StatusChannel::~StatusChannel() = default;

StatusReading readAgentStatus(const std::string& instanceName, std::chrono::milliseconds limit) {
    StatusReading reading;
    os::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        reading.failure = errnoText("socket");
        return reading;
    }
    socklen_t length = 0;
    const sockaddr_un address = channelAddress(instanceName, length);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        reading.failure = errnoText("connect");
        return reading;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd pfd{fd.get(), POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            reading.failure = "the agent did not answer in time";
            return reading;
        }
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            reading.failure = errnoText("read");
            return reading;
        }
        if (n == 0) {
            break;
        }
        reading.report.append(buffer, static_cast<std::size_t>(n));
    }
    if (reading.report.empty()) {
        reading.answer = StatusAnswer::refused;
        reading.failure = "only root may read the agent's status";
        return reading;
    }
    reading.answer = StatusAnswer::answered;
    return reading;
}

} // namespace kestrune::service
