#pragma once

// Linux-only helpers for the echo tests: a private network namespace the test
// owns, threads that run inside it, and a raw-socket peer that watches echo
// requests and answers with crafted replies.
//
// The namespace has loopback and a veth pair with 10.9.0.1/24 and
// fd00:9::1/64 on one end and nothing on the other, so 10.9.0.2 and
// fd00:9::2 are routed but never answer. Only a thread that entered the
// namespace sees it; the rest of the process stays where it was.

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "check/ping.h"
#include "net/raw_socket.h"
#include "net/resolver.h"

namespace kestrune::check::testing {

inline constexpr const char* kSilentV4 = "10.9.0.2";
inline constexpr const char* kSilentV6 = "fd00:9::2";

class EchoNamespace {
public:
    // `kernelAnswers` false makes the namespace ignore echo requests, so only
    // the test's own replies reach a run.
    explicit EchoNamespace(bool kernelAnswers = true) {
        static std::atomic<int> counter{0};
        name_ = "kping-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        const std::string ns = "ip netns exec " + name_ + " ";
        const std::string ignore = kernelAnswers ? "0" : "1";
        const std::vector<std::string> steps = {
            "ip netns add " + name_,
            ns + "ip link set lo up",
            ns + "ip link add kpa type veth peer name kpb",
            ns + "ip addr add 10.9.0.1/24 dev kpa",
            ns + "ip -6 addr add fd00:9::1/64 dev kpa nodad",
            ns + "ip link set kpa up",
            ns + "ip link set kpb up",
            ns + "sysctl -q -w net.ipv4.icmp_echo_ignore_all=" + ignore + " net.ipv6.icmp.echo_ignore_all=" + ignore,
        };
        for (const auto& step : steps) {
            if (std::system((step + " >/dev/null 2>&1").c_str()) != 0) {
                removeNamespace();
                throw std::runtime_error("namespace setup failed: " + step);
            }
        }
    }
    ~EchoNamespace() { removeNamespace(); }
    EchoNamespace(const EchoNamespace&) = delete;
    EchoNamespace& operator=(const EchoNamespace&) = delete;

    // Moves the calling thread into the namespace. Only for threads the test
    // starts itself; the test's main thread stays outside.
    void enter() const {
        const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            throw std::runtime_error("open namespace " + name_);
        }
        const int entered = ::setns(fd, CLONE_NEWNET);
        ::close(fd);
        if (entered != 0) {
            throw std::runtime_error("setns " + name_);
        }
    }

    // Runs `work` on a new thread inside the namespace and gives its value.
    template <class Work>
    auto run(Work work) const -> decltype(work()) {
        std::packaged_task<decltype(work())()> task([this, &work] {
            enter();
            return work();
        });
        auto value = task.get_future();
        std::thread(std::move(task)).join();
        return value.get();
    }

private:
    void removeNamespace() { std::system(("ip netns del " + name_ + " >/dev/null 2>&1").c_str()); }
    std::string name_;
};

inline std::uint16_t be16(const std::uint8_t* at) { return static_cast<std::uint16_t>((at[0] << 8) | at[1]); }

inline void putBe16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

inline void putBe64(std::uint8_t* at, std::int64_t signedValue) {
    auto value = static_cast<std::uint64_t>(signedValue);
    for (int i = 7; i >= 0; --i) {
        at[i] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
}

inline std::int64_t be64(const std::uint8_t* at) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        value = (value << 8) | at[i];
    }
    return static_cast<std::int64_t>(value);
}

// Fills the ICMP checksum; ICMPv6 checksums are the kernel's.
inline void sealIcmp(net::IpFamily family, std::vector<std::uint8_t>& message) {
    if (family != net::IpFamily::v4) {
        return;
    }
    message[2] = message[3] = 0;
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < message.size(); i += 2) {
        sum += be16(&message[i]);
    }
    if (message.size() % 2 != 0) {
        sum += static_cast<std::uint32_t>(message.back()) << 8;
    }
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    putBe16(&message[2], static_cast<std::uint16_t>(~sum));
}

// An echo request a peer saw: ICMP header and body, without any IP header.
struct SeenRequest {
    std::vector<std::uint8_t> message;
    std::uint16_t identifier() const { return be16(&message[4]); }
    std::uint16_t sequence() const { return be16(&message[6]); }
};

// A raw socket inside the namespace that watches echo requests to loopback
// and answers each through `answer`, which returns the messages to send back
// (ICMP without IP header; checksums are filled here).
class EchoPeer {
public:
    using Answer = std::function<std::vector<std::vector<std::uint8_t>>(const SeenRequest&)>;

    EchoPeer(const EchoNamespace& ns, net::IpFamily family, Answer answer)
        : family_(family), answer_(std::move(answer)) {
        std::promise<void> ready;
        auto opened = ready.get_future();
        thread_ = std::jthread([this, &ns, &ready] {
            try {
                ns.enter();
            } catch (const std::exception& error) {
                ADD_FAILURE() << error.what();
                ready.set_value();
                return;
            }
            auto socket = net::RawIcmpSocket::open(family_);
            if (!socket) {
                ADD_FAILURE() << "peer socket: " << socket.error();
                ready.set_value();
                return;
            }
            ready.set_value();
            serve(*socket, stop_.get_token());
        });
        opened.wait();
    }

    ~EchoPeer() { stop_.request_stop(); }
    EchoPeer(const EchoPeer&) = delete;
    EchoPeer& operator=(const EchoPeer&) = delete;

    int requestsSeen() const { return seen_.load(); }

private:
    void serve(net::RawIcmpSocket& socket, base::StopToken stop) {
        const std::uint8_t requestType = family_ == net::IpFamily::v4 ? 8 : 128;
        const auto loopback = *net::parseAddressLiteral(family_ == net::IpFamily::v4 ? "127.0.0.1" : "::1");
        std::vector<std::uint8_t> buffer(65536);
        while (!stop.stop_requested()) {
            auto got = socket.receive(buffer, std::chrono::steady_clock::now() + std::chrono::seconds(5), stop);
            if (!got || got->state != net::RawIcmpSocket::Wait::data) {
                continue;
            }
            std::size_t offset = 0;
            if (family_ == net::IpFamily::v4) {
                offset = static_cast<std::size_t>(buffer[0] & 0x0f) * 4;
            }
            if (got->size < offset + 8 || buffer[offset] != requestType) {
                continue;
            }
            SeenRequest request{std::vector<std::uint8_t>(buffer.begin() + static_cast<std::ptrdiff_t>(offset),
                                                          buffer.begin() + static_cast<std::ptrdiff_t>(got->size))};
            ++seen_;
            for (auto reply : answer_(request)) {
                sealIcmp(family_, reply);
                EXPECT_TRUE(socket.sendTo(loopback, reply).ok());
            }
        }
    }

    net::IpFamily family_;
    Answer answer_;
    std::atomic<int> seen_{0};
    base::StopSource stop_;
    // Declared last: joined before the members it uses go.
    std::jthread thread_;
};

// The reply the kernel would give, with the payload's send time moved back by
// `age` so the run measures at least that long.
inline std::vector<std::uint8_t> agedReply(net::IpFamily family, const SeenRequest& request,
                                           std::chrono::milliseconds age) {
    auto reply = request.message;
    reply[0] = family == net::IpFamily::v4 ? 0 : 129;
    if (reply.size() >= 16) {
        putBe64(&reply[8], be64(&reply[8]) - std::chrono::nanoseconds(age).count());
    }
    return reply;
}

} // namespace kestrune::check::testing
