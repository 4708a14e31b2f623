#include "platform/net/dial.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net/raw_socket.h"
#include "testing/peer.h"

namespace kestrune::platform {
namespace {

using namespace std::chrono_literals;

// Splitting looks at brackets and colons and does not judge the port: an empty one and "-5" both
// pass here, and bad ports are refused later, when dialing. An IPv6 host needs brackets, since
// "fe80::1:443" could be cut at more than one colon.
TEST(SplitHostPort, FollowsTheDialerRules) {
    struct Case {
        const char* address;
        const char* host;
        const char* port;
        // Null marks a row that must split; otherwise host and port are null and go unread.
        const char* error;
    } cases[] = {
        {"10.0.0.5:22", "10.0.0.5", "22", nullptr},
        {"[fe80::1]:443", "fe80::1", "443", nullptr},
        {"[fe80::1%eth0]:443", "fe80::1%eth0", "443", nullptr},
        {"host:", "host", "", nullptr},
        {":80", "", "80", nullptr},
        {"db.example:-5", "db.example", "-5", nullptr},
        {"[[::1]]:22", nullptr, nullptr, "address [[::1]]:22: missing port in address"},
        {"fe80::1:443", nullptr, nullptr, "address fe80::1:443: too many colons in address"},
        {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
        {"[::1]:22:33", nullptr, nullptr, "address [::1]:22:33: too many colons in address"},
        {"[::1:22", nullptr, nullptr, "address [::1:22: missing ']' in address"},
        {"a[b:22", nullptr, nullptr, "address a[b:22: unexpected '[' in address"},
        {"ab]:22", nullptr, nullptr, "address ab]:22: unexpected ']' in address"},
        {"host", nullptr, nullptr, "address host: missing port in address"},
        {"", nullptr, nullptr, "address : missing port in address"},
    };
    for (const auto& c : cases) {
        const auto split = splitHostPort(c.address);
        if (c.error != nullptr) {
            ASSERT_FALSE(split.ok()) << c.address;
            EXPECT_EQ(split.error(), c.error);
        } else {
            // Stops the test before the result is dereferenced, which needs a successful split.
            ASSERT_TRUE(split.ok()) << c.address << ": " << split.error();
            EXPECT_EQ(split->host, c.host);
            EXPECT_EQ(split->port, c.port);
        }
    }
}

class Dial : public ::testing::Test {
protected:
    void SetUp() override {
        target_ = testing::Peer::startPython("tcp_target.py");
        // A fatal failure here keeps the test body from running, so the port helpers never
        // dereference a null peer.
        ASSERT_NE(target_, nullptr);
    }
    std::string port() const { return std::to_string(target_->port()); }
    std::string port6() const { return std::to_string(target_->info()["port6"].get<int>()); }
    // A port on which the tests expect a connection to be refused, on both loopback addresses.
    std::string closed() const { return std::to_string(target_->info()["closed"].get<int>()); }

    std::unique_ptr<testing::Peer> target_;
};

TEST_F(Dial, ConnectsToLiterals) {
    std::vector<std::string> addresses = {"127.0.0.1:" + port(), "[::1]:" + port6(), "127.0.0.1:+" + port()};
#ifndef _WIN32
    addresses.push_back("127.1:" + port()); // a short IPv4 form still reads as an address
#endif
    for (const auto& address : addresses) {
        auto connection = dialTCP(address, 5s);
        ASSERT_TRUE(connection.ok()) << address << ": " << connection.error();
        EXPECT_TRUE(connection->open());
        connection->close();
        EXPECT_FALSE(connection->open());
    }
}

// The machine's own "localhost", which Windows resolves to both loopback
// addresses by itself and a hosts file may or may not. Each port listens on
// one of them only, so one of these dials succeeds on its second address.
// Names the test defines itself are dialed in net_linux_test.cpp.
TEST_F(Dial, ConnectsToLocalhostOnEitherAddress) {
    const auto addresses = lookupHost("localhost");
    ASSERT_TRUE(addresses.ok()) << addresses.error();
    std::vector<std::string> found;
    for (const auto& address : *addresses) {
        found.push_back(address.text());
    }
    const auto has = [&](const char* ip) { return std::find(found.begin(), found.end(), ip) != found.end(); };
    if (!has("127.0.0.1") || !has("::1")) {
        std::string list;
        for (const auto& ip : found) {
            list += (list.empty() ? "" : ", ") + ip;
        }
        GTEST_SKIP() << "localhost resolves to " << list
                     << " only here, not to both 127.0.0.1 and ::1 (the hosts file of scripts/in-netns has both)";
    }
    for (const std::string& address : {"localhost:" + port(), "localhost:" + port6()}) {
        auto connection = dialTCP(address, 5s);
        ASSERT_TRUE(connection.ok()) << address << ": " << connection.error();
        EXPECT_TRUE(connection->open());
    }
}

TEST_F(Dial, ErrorsNameOperationNetworkAddressAndCause) {
    struct Case {
        std::string address;
        std::string error;
    } cases[] = {
        {"127.0.0.1:" + closed(), "dial tcp 127.0.0.1:" + closed() + ": connect: connection refused"},
        {"127.0.0.1:99999", "dial tcp: address 99999: invalid port"},
        {"127.0.0.1:99999999999999", "dial tcp: address 99999999999999: invalid port"},
        {"127.0.0.1:ssh-ish", "dial tcp: lookup tcp/ssh-ish: unknown port"},
        {"[[::1]]:22", "dial tcp: address [[::1]]:22: missing port in address"},
        {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
    };
    for (const auto& c : cases) {
        const auto connection = dialTCP(c.address, 5s);
        ASSERT_FALSE(connection.ok()) << c.address;
        EXPECT_EQ(connection.error(), c.error);
    }
    const auto unknown = dialTCP("no-such-host.invalid:22", 5s);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().rfind("dial tcp: lookup no-such-host.invalid: ", 0), 0u) << unknown.error();

    base::StopSource stopped;
    stopped.request_stop();
    const auto canceled = dialTCP("no-such-host.invalid:22", 5s, stopped.get_token());
    ASSERT_FALSE(canceled.ok());
    EXPECT_EQ(canceled.error().rfind("dial tcp: lookup no-such-host.invalid: ", 0), 0u) << canceled.error();
}

TEST_F(Dial, ConnectionIsReleasedWhenItGoes) {
    TcpConnection kept;
    {
        auto connection = dialTCP("127.0.0.1:" + port(), 5s);
        ASSERT_TRUE(connection.ok());
        kept = std::move(connection.value());
    }
    EXPECT_TRUE(kept.open()) << "moving hands the socket over";
    TcpConnection other = std::move(kept);
    EXPECT_FALSE(kept.open());
    EXPECT_TRUE(other.open());
}

} // namespace
} // namespace kestrune::platform
