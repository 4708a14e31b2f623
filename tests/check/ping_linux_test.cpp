// Echo engine cases that need ICMPv6 or a namespace of the test's own: hosts
// that never answer, and replies crafted on a raw socket that must not count.
// (Wine has no raw ICMPv6, hence Linux only.)

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "check/ping.h"
#include "net/resolver.h"
#include "ping_netns.h"

namespace kestrune::check {
namespace {

using namespace std::chrono_literals;
using net::IpAddress;
using net::IpFamily;
using testing::EchoNamespace;
using testing::EchoPeer;
using testing::SeenRequest;

using Messages = std::vector<std::vector<std::uint8_t>>;

const char* loopbackOf(IpFamily family) { return family == IpFamily::v4 ? "127.0.0.1" : "::1"; }

// Every raw socket sees every echo reply on the host: a hundred paced runs at
// once, half to one host and half to fifty others, each count exactly their own.
TEST(EchoRunV4, HundredConcurrentPacedRunsEachCountTheirOwnReplies) {
    struct Outcome {
        std::string host;
        base::Result<EchoStats> stats = base::Error{"not run"};
    };
    std::vector<Outcome> outcomes;
    for (int i = 0; i < 50; ++i) {
        outcomes.push_back({"127.0.0.1"});
    }
    for (int i = 1; i <= 50; ++i) {
        outcomes.push_back({"127.0.0." + std::to_string(i)});
    }
    // Start together so the replies really interleave; a run that cannot be
    // created still arrives, or the others would wait for it forever.
    std::latch start(static_cast<std::ptrdiff_t>(outcomes.size()));
    {
        std::vector<std::jthread> threads;
        for (auto& outcome : outcomes) {
            threads.emplace_back([&outcome, &start] {
                auto run = EchoRun::create(outcome.host);
                start.arrive_and_wait();
                if (!run) {
                    outcome.stats = base::Error{run.error()};
                    return;
                }
                outcome.stats = run->run({.count = 3, .timeout = 20s, .interval = 10ms});
            });
        }
    }
    for (const auto& outcome : outcomes) {
        ASSERT_TRUE(outcome.stats.ok()) << outcome.host << ": " << outcome.stats.error();
        // A run that counted a foreign reply would reach three replies before
        // it sent its third request.
        EXPECT_EQ(outcome.stats->sent, 3) << outcome.host;
        EXPECT_EQ(outcome.stats->received, 3) << outcome.host;
    }
}

TEST(PingHostV6, LoopbackAnswers) {
    auto ping = PingHost("::1", 5s, 0);
    ASSERT_TRUE(ping.ok()) << ping.error();
    EXPECT_EQ(ping->Sent, "1 packets");
    EXPECT_EQ(ping->Received, "1 packets");
}

TEST(PingHostV6, NameWithOnlyAnIPv6AddressIsProbedOverICMPv6) {
    PingOptions options;
    options.lookup = [](const std::string&) -> base::Result<std::vector<IpAddress>> {
        return std::vector<IpAddress>{*net::parseAddressLiteral("::1")};
    };
    auto run = EchoRun::create("six.example", options.lookup);
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run->address().family(), IpFamily::v6);
    auto ping = PingHost("six.example", 5s, 0, options);
    ASSERT_TRUE(ping.ok()) << ping.error();
    EXPECT_EQ(ping->Received, "1 packets");
}

TEST(PingHostV6, FiftyConcurrentProbesEachCountTheirOwnReplies) {
    std::vector<base::Result<EchoStats>> outcomes(50, base::Error{"not run"});
    {
        std::vector<std::jthread> threads;
        for (auto& outcome : outcomes) {
            threads.emplace_back(
                [&outcome] { outcome = EchoRun::create("::1")->run({.count = 3, .timeout = 20s, .interval = 10ms}); });
        }
    }
    for (const auto& outcome : outcomes) {
        ASSERT_TRUE(outcome.ok()) << outcome.error();
        EXPECT_EQ(outcome->sent, 3);
        EXPECT_EQ(outcome->received, 3);
    }
}

class SilentHost : public ::testing::TestWithParam<IpFamily> {};

TEST_P(SilentHost, NoReplyAfterTheTimeLimitAndNegativeRetriesSendOne) {
    EchoNamespace ns;
    const std::string host = GetParam() == IpFamily::v4 ? testing::kSilentV4 : testing::kSilentV6;
    auto ping = ns.run([&] { return PingHost(host, 300ms, -3); });
    ASSERT_FALSE(ping.ok());
    EXPECT_EQ(ping.error(), "no reply from " + host);
    EXPECT_EQ(ping.errorKind(), base::ErrorKind::Timeout);

    auto stats = ns.run([&] { return EchoRun::create(host)->run({.count = 1, .timeout = 300ms}); });
    ASSERT_TRUE(stats.ok()) << stats.error();
    EXPECT_EQ(stats->sent, 1);
    EXPECT_EQ(stats->received, 0);
}

INSTANTIATE_TEST_SUITE_P(Families, SilentHost, ::testing::Values(IpFamily::v4, IpFamily::v6));

// Requests counted on the wire: retries + 1, a negative count as 0.
TEST(PingHostRetries, RequestsSentFollowRetries) {
    EchoNamespace ns(/*kernelAnswers=*/false);
    PingOptions options;
    options.interval = 30ms;
    struct Case {
        std::int64_t retries;
        int requests;
    };
    for (const auto& c : std::vector<Case>{{-3, 1}, {0, 1}, {2, 3}}) {
        EchoPeer peer(ns, IpFamily::v4, [](const SeenRequest&) { return Messages{}; });
        auto ping = ns.run([&] { return PingHost("127.0.0.1", 600ms, c.retries, options); });
        ASSERT_FALSE(ping.ok());
        EXPECT_EQ(ping.error(), "no reply from 127.0.0.1");
        EXPECT_EQ(peer.requestsSeen(), c.requests) << "retries " << c.retries;
    }
}

std::vector<std::uint8_t> replyTo(IpFamily family, const SeenRequest& request) {
    return testing::agedReply(family, request, 0ms);
}

// Replies crafted by a peer on its own raw socket, while the kernel stays
// silent: only the run's own, well-formed, first reply to a sent sequence
// counts.
struct CraftedCase {
    const char* name;
    int count;
    std::function<Messages(IpFamily, const SeenRequest&)> answer;
    int received;
};

class CraftedReplies : public ::testing::TestWithParam<IpFamily> {};

TEST_P(CraftedReplies, OnlyTheRunsOwnRepliesCount) {
    const IpFamily family = GetParam();
    const std::vector<CraftedCase> cases = {
        {"the reply itself", 1, [](IpFamily f, const SeenRequest& r) { return Messages{replyTo(f, r)}; }, 1},
        {"wrong identifier", 1,
         [](IpFamily f, const SeenRequest& r) {
             auto reply = replyTo(f, r);
             testing::putBe16(&reply[4], static_cast<std::uint16_t>(r.identifier() + 1));
             return Messages{reply};
         },
         0},
        {"right identifier, 20-byte payload", 1,
         [](IpFamily f, const SeenRequest& r) {
             auto reply = replyTo(f, r);
             reply.resize(8 + 20);
             return Messages{reply};
         },
         0},
        {"another run's tracking value", 1,
         [](IpFamily f, const SeenRequest& r) {
             auto reply = replyTo(f, r);
             reply[8 + 8 + 3] ^= 0x01;
             return Messages{reply};
         },
         0},
        {"a sequence never sent", 1,
         [](IpFamily f, const SeenRequest& r) {
             auto reply = replyTo(f, r);
             testing::putBe16(&reply[6], static_cast<std::uint16_t>(r.sequence() + 1));
             return Messages{reply};
         },
         0},
        // Two requests are due but the second only after the time limit, so
        // a counted duplicate would show as a second reply.
        {"a duplicate sequence", 2,
         [](IpFamily f, const SeenRequest& r) {
             return Messages{replyTo(f, r), replyTo(f, r), replyTo(f, r)};
         },
         1},
    };
    for (const auto& c : cases) {
        EchoNamespace ns(/*kernelAnswers=*/false);
        EchoPeer peer(ns, family, [&](const SeenRequest& r) { return c.answer(family, r); });
        auto stats = ns.run([&] {
            return EchoRun::create(loopbackOf(family))->run({.count = c.count, .timeout = 500ms, .interval = 10s});
        });
        ASSERT_TRUE(stats.ok()) << c.name << ": " << stats.error();
        EXPECT_EQ(stats->sent, 1) << c.name;
        EXPECT_EQ(stats->received, c.received) << c.name;
    }
}

TEST_P(CraftedReplies, LatencyIsMeasuredFromTheReplysOwnPayload) {
    const IpFamily family = GetParam();
    EchoNamespace ns(/*kernelAnswers=*/false);
    // The peer answers at once, but its payload says the request left 1.5 s
    // ago: the latency follows the payload, not the local send.
    EchoPeer peer(ns, family, [&](const SeenRequest& r) { return Messages{testing::agedReply(family, r, 1500ms)}; });
    auto ping = ns.run([&] { return PingHost(loopbackOf(family), 10s, 0); });
    ASSERT_TRUE(ping.ok()) << ping.error();
    EXPECT_GE(ping->LatencyMs, 1500);
    EXPECT_LT(ping->LatencyMs, 1500 + 5000);
    EXPECT_EQ(ping->Received, "1 packets");
}

INSTANTIATE_TEST_SUITE_P(Families, CraftedReplies, ::testing::Values(IpFamily::v4, IpFamily::v6));

// Linux offers no echo service beside raw sockets: the automatic route is
// the raw socket's (every test above), and forcing the other one says why it
// cannot run.
TEST(EchoRoutes, NoSystemEchoServiceOnLinux) {
    PingOptions options;
    options.route = EchoRoute::systemEcho;
    auto ping = PingHost("127.0.0.1", 1s, 0, options);
    ASSERT_FALSE(ping.ok());
    EXPECT_EQ(ping.error(), "ping run: icmp handle: no system echo service on this system");
    options.route = EchoRoute::rawSocket;
    auto raw = PingHost("127.0.0.1", 5s, 0, options);
    ASSERT_TRUE(raw.ok()) << raw.error();
    EXPECT_EQ(raw->Received, "1 packets");
}

TEST(PingHostResolution, UnresolvableNameInAnIsolatedNamespace) {
    // Inside a namespace with no route anywhere, a resolver query cannot
    // leave the machine whatever resolv.conf says.
    EchoNamespace ns;
    auto ping = ns.run([] { return PingHost("kestrune-unresolvable.invalid", 1s, 0); });
    ASSERT_FALSE(ping.ok());
    EXPECT_EQ(ping.error().rfind("ping: lookup kestrune-unresolvable.invalid: ", 0), 0u) << ping.error();
}

} // namespace
} // namespace kestrune::check
