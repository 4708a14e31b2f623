/*
 * Checks the steps a TCP dial goes through: splitting the address into host and port, reading the
 * host as a literal or looking it up, and connecting. The splitter and the literal reader are
 * called directly with tables of cases, while whole dials run through an engine. dialOnce turns
 * the asynchronous report into one string, connected or the error text, so a dial test comes down
 * to comparing strings.
 */
#include "net/dial.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/await.h"
#include "engine/engine.h"
#include "net/resolver.h"
#include "testing/peer.h"

namespace kestrune::engine {
namespace {

using namespace std::chrono_literals;

TEST(SplitHostPort, FollowsTheDialerRules) {
    // A null error marks a case that must split; in the others host and port are null and stay
    // unread. Only the form is judged: an empty host, an empty port and -5 all pass, and the range
    // of a port is left to the dial. An IPv6 address without brackets is refused, since its last
    // group and a port look alike.
    struct Case {
        const char* address;
        const char* host;
        const char* port;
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
        const auto split = net::splitHostPort(c.address);
        if (c.error != nullptr) {
            ASSERT_FALSE(split.ok()) << c.address;
            EXPECT_EQ(split.error(), c.error);
        } else {
            ASSERT_TRUE(split.ok()) << c.address << ": " << split.error();
            EXPECT_EQ(split->host, c.host);
            EXPECT_EQ(split->port, c.port);
        }
    }
}

// Dials through the engine, waited for: what a TCP check does.
std::string dialOnce(engine::Engine& engine, const std::string& address, base::StopToken stop = {}) {
    // Blocks until the engine reports. A dial without an answer ends at 5 s with a timeout text,
    // so the test fails on the comparison and does not hang.
    const auto status = base::awaitReport<base::Status>(
        [&](engine::Engine::DialDone done) { engine.dialTCP(address, 5s, std::move(stop), std::move(done)); });
    return status ? "connected" : status.error();
}

class Dial : public ::testing::Test {
protected:
    void SetUp() override {
        target_ = testing::Peer::startPython("tcp_target.py");
        ASSERT_NE(target_, nullptr);
    }
    std::string port() const { return std::to_string(target_->port()); }
    std::string port6() const { return std::to_string(target_->info()["port6"].get<int>()); }
    std::string closed() const { return std::to_string(target_->info()["closed"].get<int>()); }

    std::unique_ptr<testing::Peer> target_;
    // Declared after target_ and so destroyed before it: the engine is gone by the time the peer
    // ends.
    engine::Engine engine_{{1, 2}};
};

TEST_F(Dial, ConnectsToLiterals) {
    // The last address has a plus sign before the port, which the dial accepts as part of the
    // number.
    std::vector<std::string> addresses = {"127.0.0.1:" + port(), "[::1]:" + port6(), "127.0.0.1:+" + port()};
#ifndef _WIN32
    addresses.push_back("127.1:" + port()); // a short IPv4 form still reads as an address
#endif
    for (const auto& address : addresses) {
        EXPECT_EQ(dialOnce(engine_, address), "connected") << address;
    }
}

// The machine's own "localhost", which Windows resolves to both loopback
// addresses by itself and a hosts file may or may not. Each port listens on
// one of them only, so one of these dials succeeds on its second address.
// Names the test defines itself are dialed in net_linux_test.cpp.
TEST_F(Dial, ConnectsToLocalhostOnEitherAddress) {
    const auto addresses = net::lookupHost("localhost");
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
        EXPECT_EQ(dialOnce(engine_, address), "connected") << address;
    }
}

TEST_F(Dial, ErrorsNameOperationNetworkAddressAndCause) {
    // The text shows how far the dial came. A bad address or port fails before any connect, so no
    // remote follows dial tcp; a refused connect names the remote and the connect step. Digits too
    // large for a port, even beyond 32 bits, are an invalid port, while ssh-ish is taken as a
    // service name and fails its lookup.
    struct Case {
        std::string address;
        std::string error;
    } cases[] = {
        {"127.0.0.1:" + closed(), "dial tcp 127.0.0.1:" + closed() + ": connect: connection refused"},
        {"[::1]:" + closed(), "dial tcp [::1]:" + closed() + ": connect: connection refused"},
        {"127.0.0.1:99999", "dial tcp: address 99999: invalid port"},
        {"127.0.0.1:99999999999999", "dial tcp: address 99999999999999: invalid port"},
        {"127.0.0.1:ssh-ish", "dial tcp: lookup tcp/ssh-ish: unknown port"},
        {"[[::1]]:22", "dial tcp: address [[::1]]:22: missing port in address"},
        {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dialOnce(engine_, c.address), c.error) << c.address;
    }
    // The cause depends on what resolver the machine has.
    const auto unknown = dialOnce(engine_, "no-such-host.invalid:22");
    EXPECT_EQ(unknown.rfind("dial tcp: lookup no-such-host.invalid: ", 0), 0u) << unknown;
    base::StopSource stopped;
    stopped.request_stop();
    // With the token stopped beforehand the cause is fixed, whatever the resolver would have said,
    // so the whole text can be compared.
    EXPECT_EQ(dialOnce(engine_, "no-such-host.invalid:22", stopped.get_token()),
              "dial tcp: lookup no-such-host.invalid: operation was canceled");
}

// Literals the system reads, zones included, and nothing a resolver would
// have to be asked about.
TEST(AddressLiteral, ReadsWhatTheSystemReadsAndAsksNoResolver) {
    // parsed is the canonical text, not the input: 2001:DB8:0:0:0:0:0:1 reads back shortened and
    // in lower case as 2001:db8::1. An IPv4-mapped address keeps its ::ffff: form and a zone stays
    // attached. 256 does not fit a byte, so that text is no literal.
    struct Case {
        const char* text;
        const char* parsed; // nullptr: not a literal
    } cases[] = {
        {"192.0.2.1", "192.0.2.1"},
        {"::1", "::1"},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
        {"fe80::1%1", "fe80::1%1"},
        {"", nullptr},
        {"localhost", nullptr},
        {"192.0.2.256", nullptr},
    };
    for (const auto& c : cases) {
        const auto parsed = net::parseAddressLiteral(c.text);
        if (c.parsed == nullptr) {
            EXPECT_FALSE(parsed.has_value()) << c.text;
        } else {
            ASSERT_TRUE(parsed.has_value()) << c.text;
            EXPECT_EQ(parsed->text(), c.parsed);
        }
    }
}

} // namespace
} // namespace kestrune::engine
