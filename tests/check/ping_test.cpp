// The echo engine against the kernel's ICMP on 127.0.0.1 (also under Wine,
// through Winsock raw sockets), and its wire format and reply filter.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "check/ping.h"
#include "net/resolver.h"

namespace kestrune::check {
namespace {

using namespace std::chrono_literals;
using net::IpAddress;
using net::IpFamily;

// Filling the whole tracking value with one byte lets a test turn it into a foreign one by
// changing a single byte.
EchoIdentity identityFor(std::uint16_t identifier, std::uint8_t trackingFill) {
    EchoIdentity identity;
    identity.identifier = identifier;
    identity.tracking.fill(trackingFill);
    return identity;
}

// What a raw socket hands over for a reply to `request`: for IPv4 an IP
// header of `ipHeaderWords` 32-bit words first.
std::vector<std::uint8_t> asReceived(IpFamily family, std::vector<std::uint8_t> icmp, int ipHeaderWords = 5) {
    // Only the type byte changes from request to reply (0 for ICMPv4, 129 for ICMPv6). The IPv4
    // checksum stays the request's and no longer matches, so the cases that expect a count need a
    // filter that does not verify it.
    icmp[0] = family == IpFamily::v4 ? 0 : 129;
    // An ICMPv6 raw socket delivers the message without its IP header, so nothing goes in front.
    if (family == IpFamily::v6) {
        return icmp;
    }
    std::vector<std::uint8_t> datagram(static_cast<std::size_t>(ipHeaderWords) * 4, 0);
    // Version 4 sits in the high half of the byte and the header length in 32-bit words in the low
    // half: 5 words give 0x45 for 20 bytes, 7 give 0x47 for 28. More than 15 words would spill
    // into the version.
    datagram[0] = static_cast<std::uint8_t>(0x40 | ipHeaderWords);
    datagram[9] = 1; // ICMP
    datagram.insert(datagram.end(), icmp.begin(), icmp.end());
    return datagram;
}

TEST(EchoWireFormat, RequestCarriesIdentifierSequenceSendTimeAndTracking) {
    const auto identity = identityFor(0xBEEF, 0x5A);
    // Every byte of the sequence and send time differs from its neighbours, so a swapped byte
    // order or a shifted field shows up in the comparison below.
    const auto request = buildEchoRequest(IpFamily::v4, identity, 0x0102, 0x0011223344556677);
    // The 8-byte ICMP header is followed by 8 bytes of send time and 16 of tracking.
    ASSERT_EQ(request.size(), 8u + 24u);
    EXPECT_EQ(request[0], 8);
    EXPECT_EQ(request[1], 0);
    EXPECT_EQ((std::vector<std::uint8_t>(request.begin() + 4, request.begin() + 16)),
              (std::vector<std::uint8_t>{0xBE, 0xEF, 0x01, 0x02, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}));
    EXPECT_TRUE(std::all_of(request.begin() + 16, request.end(), [](std::uint8_t b) { return b == 0x5A; }));
    // A correct Internet checksum makes the one's complement sum all ones.
    std::uint32_t sum = 0;
    // The sum includes the checksum field itself, and the 32-byte size is even, so reading the
    // byte after i stays in range.
    for (std::size_t i = 0; i < request.size(); i += 2) {
        sum += static_cast<std::uint32_t>((request[i] << 8) | request[i + 1]);
    }
    // Carries above 16 bits are added back in until none is left, as one's complement addition
    // requires.
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    EXPECT_EQ(sum, 0xffffu);

    const auto v6 = buildEchoRequest(IpFamily::v6, identity, 7, 1);
    EXPECT_EQ(v6[0], 128);
    EXPECT_EQ(v6[2], 0); // the kernel fills the ICMPv6 checksum
    EXPECT_EQ(v6[3], 0);
}

TEST(EchoReplyFilter, CountsOnlyThisRunsReplies) {
    const auto mine = identityFor(4242, 0xA1);
    const auto request = buildEchoRequest(IpFamily::v4, mine, 3, 123456789);
    const auto requestV6 = buildEchoRequest(IpFamily::v6, mine, 3, 123456789);

    struct Case {
        const char* name;
        IpFamily family;
        std::vector<std::uint8_t> datagram;
        bool counted;
    };
    // The bytes are taken by value, so each case alters its own copy and the shared base datagram
    // stays intact.
    auto withByte = [](std::vector<std::uint8_t> bytes, std::size_t at, std::uint8_t value) {
        bytes[at] = value;
        return bytes;
    };
    // The cut must not exceed the size, or the unsigned subtraction wraps to a huge length.
    auto shortened = [](std::vector<std::uint8_t> bytes, std::size_t by) {
        bytes.resize(bytes.size() - by);
        return bytes;
    };
    auto v4 = asReceived(IpFamily::v4, request);
    // Offsets into v4 (52 bytes): IP header 0-19, ICMP header 20-27, send time 28-35, tracking
    // 36-51. Identifier 4242 is 0x1092, so 0x93 at byte 25 makes it 4243. A first byte of 0x44
    // claims a 16-byte header. 0x4F claims 60 bytes while cutting 22 leaves only 30, and cutting
    // 32 leaves the bare IP header.
    std::vector<Case> cases = {
        {"reply", IpFamily::v4, v4, true},
        {"reply after IP options", IpFamily::v4, asReceived(IpFamily::v4, request, 7), true},
        {"reply with a longer payload", IpFamily::v4,
         [&] {
             // The payload grows from 24 to 56 bytes. The extra bytes follow the tracking value
             // and must not stop the reply from counting.
             auto longer = request;
             longer.insert(longer.end(), 32, 0xEE);
             return asReceived(IpFamily::v4, longer);
         }(),
         true},
        {"own request seen on loopback", IpFamily::v4, withByte(v4, 20, 8), false},
        {"wrong identifier", IpFamily::v4, withByte(v4, 20 + 5, 0x93), false},
        {"20-byte payload", IpFamily::v4, shortened(v4, 4), false},
        {"another run's tracking value", IpFamily::v4, withByte(v4, 20 + 8 + 8 + 15, 0xA2), false},
        {"not IPv4", IpFamily::v4, withByte(v4, 0, 0x65), false},
        {"header length below 20", IpFamily::v4, withByte(v4, 0, 0x44), false},
        {"header length beyond the datagram", IpFamily::v4, shortened(withByte(v4, 0, 0x4F), 8 + 24 - 10), false},
        {"IP header only", IpFamily::v4, shortened(v4, 32), false},
        {"empty", IpFamily::v4, {}, false},
        {"ICMPv6 reply", IpFamily::v6, asReceived(IpFamily::v6, requestV6), true},
        {"ICMPv6 request", IpFamily::v6, requestV6, false},
        {"ICMPv4 type on ICMPv6", IpFamily::v6, withByte(requestV6, 0, 0), false},
        {"ICMPv6 wrong identifier", IpFamily::v6, withByte(asReceived(IpFamily::v6, requestV6), 4, 0), false},
        {"ICMPv6 20-byte payload", IpFamily::v6, shortened(asReceived(IpFamily::v6, requestV6), 4), false},
    };
    for (const auto& c : cases) {
        const auto reply = parseEchoReply(c.family, c.datagram, mine);
        EXPECT_EQ(reply.has_value(), c.counted) << c.name;
        // A reply counted by mistake has already failed the check above, so its fields are not
        // compared as well.
        if (reply && c.counted) {
            EXPECT_EQ(reply->sequence, 3) << c.name;
            EXPECT_EQ(reply->sendTimeNs, 123456789) << c.name;
        }
    }
}

// The rule the system's echo service route applies to the payload it hands
// back (the system matched identifier and sequence itself): the same payload
// checks as a raw reply's.
TEST(EchoReplyFilter, EchoedPayloadsFollowTheRawRepliesRule) {
    const auto mine = identityFor(4242, 0xA1);
    const auto request = buildEchoRequest(IpFamily::v4, mine, 9, 123456789);
    // Dropping the 8-byte ICMP header leaves the 24 payload bytes: send time at 0-7, tracking at
    // 8-23.
    const std::vector<std::uint8_t> payload(request.begin() + 8, request.end());
    struct Case {
        const char* name;
        std::vector<std::uint8_t> echoed;
        bool counted;
    };
    auto withByte = [](std::vector<std::uint8_t> bytes, std::size_t at, std::uint8_t value) {
        bytes[at] = value;
        return bytes;
    };
    // Works both ways: 56 pads with 0xEE after the tracking value, while 23 cuts off its last
    // byte.
    auto resized = [](std::vector<std::uint8_t> bytes, std::size_t size) {
        bytes.resize(size, 0xEE);
        return bytes;
    };
    const std::vector<Case> cases = {
        {"the payload sent", payload, true},
        {"a longer payload", resized(payload, 56), true},
        {"23 bytes", resized(payload, 23), false},
        {"the send time only", resized(payload, 8), false},
        {"empty", {}, false},
        {"another run's tracking value", withByte(payload, 8 + 15, 0xA2), false},
        {"a changed send time still counts", withByte(payload, 0, 0x7F), true},
    };
    for (const auto& c : cases) {
        // The payload holds no sequence number, so the caller passes it in and gets it back in the
        // reply.
        const auto reply = echoReplyFromPayload(9, c.echoed, mine);
        EXPECT_EQ(reply.has_value(), c.counted) << c.name;
        // The send time is left out here because one counted case changes it on purpose; the
        // unaltered payload's is checked after the loop.
        if (reply) {
            EXPECT_EQ(reply->sequence, 9) << c.name;
        }
    }
    EXPECT_EQ(echoReplyFromPayload(9, payload, mine)->sendTimeNs, 123456789);
}

TEST(EchoReplyFilter, EachSentSequenceIsTakenOnce) {
    AwaitedSequences awaited;
    awaited.sent(0);
    awaited.sent(1);
    EXPECT_FALSE(awaited.take(2)) << "never sent";
    // Taken in the opposite order to sending: replies may overtake each other, and taking 1 must
    // leave 0 awaited.
    EXPECT_TRUE(awaited.take(1));
    EXPECT_FALSE(awaited.take(1)) << "duplicate";
    EXPECT_TRUE(awaited.take(0));
    EXPECT_FALSE(awaited.take(0)) << "duplicate";
    EXPECT_FALSE(awaited.take(65535));
}

TEST(EchoResolution, LiteralsAreUsedAsIsAndNamesPreferIPv4) {
    // Records a failure whenever it is called, so a literal that reaches the resolver fails the
    // test even if the run is still created.
    const HostLookup mustNotAsk = [](const std::string& name) -> base::Result<std::vector<IpAddress>> {
        ADD_FAILURE() << "resolver asked for " << name;
        return base::Error{"unexpected"};
    };
    // The runs are created but never started, so nothing has to answer at these addresses.
    for (const char* literal : {"127.0.0.1", "::1", "fe80::1%1", "192.0.2.200"}) {
        auto run = EchoRun::create(literal, mustNotAsk);
        ASSERT_TRUE(run.ok()) << literal << ": " << run.error();
    }
    EXPECT_EQ(EchoRun::create("::1", mustNotAsk)->address().family(), IpFamily::v6);

    const auto v4 = *net::parseAddressLiteral("127.0.0.1");
    const auto v4b = *net::parseAddressLiteral("127.0.0.2");
    const auto v6 = *net::parseAddressLiteral("::1");
    struct Case {
        std::vector<IpAddress> found;
        IpAddress expected;
    };
    // The first IPv4 address wins wherever it stands: {v6, v4, v4b} gives v4 and {v4b, v6, v4}
    // gives v4b. IPv6 is used when there is no IPv4 address.
    for (const auto& c : std::vector<Case>{{{v6, v4, v4b}, v4}, {{v4b, v6, v4}, v4b}, {{v6}, v6}}) {
        auto run = EchoRun::create("printer.example",
                                   [&](const std::string&) -> base::Result<std::vector<IpAddress>> { return c.found; });
        ASSERT_TRUE(run.ok());
        EXPECT_EQ(run->address(), c.expected) << c.expected.text();
    }
}

TEST(PingHost, NameThatDoesNotResolveIsAPingError) {
    PingOptions options;
    options.lookup = [](const std::string& name) -> base::Result<std::vector<IpAddress>> {
        return base::Error{"lookup " + name + ": no such host"};
    };
    auto ping = PingHost("nowhere.example", 1s, 0, options);
    ASSERT_FALSE(ping.ok());
    // The lookup's own message is kept whole behind the "ping: " prefix.
    EXPECT_EQ(ping.error(), "ping: lookup nowhere.example: no such host");
}

TEST(PingHost, LoopbackAnswersOneRequestWithOneReply) {
    auto ping = PingHost("127.0.0.1", 5s, 0);
    ASSERT_TRUE(ping.ok()) << ping.error();
    EXPECT_EQ(ping->Sent, "1 packets");
    EXPECT_EQ(ping->Received, "1 packets");
    // Loopback can answer in under a millisecond, so zero is a valid latency.
    EXPECT_GE(ping->LatencyMs, 0);
}

TEST(EchoRun, PacedRunCountsEveryReply) {
    auto run = EchoRun::create("127.0.0.1");
    ASSERT_TRUE(run.ok());
    auto stats = run->run({.count = 3, .timeout = 10s, .interval = 20ms});
    ASSERT_TRUE(stats.ok()) << stats.error();
    EXPECT_EQ(stats->sent, 3);
    EXPECT_EQ(stats->received, 3);
    EXPECT_GE(stats->meanRtt.count(), 0);
}

TEST(EchoRun, StopEndsTheRunEarly) {
    auto run = EchoRun::create("127.0.0.1");
    ASSERT_TRUE(run.ok());
    base::StopSource stop;
    // Stopping before the run starts keeps the result independent of timing: not even the first
    // request goes out.
    stop.request_stop();
    auto stats = run->run({.count = 5, .timeout = 60s, .interval = 10s}, stop.get_token());
    // A stopped run still gives its statistics rather than an error.
    ASSERT_TRUE(stats.ok()) << stats.error();
    EXPECT_EQ(stats->sent, 0);
}

// Every raw socket sees every echo reply on the host: fifty probes at once
// must still each count exactly their own, and none may time out.
TEST(PingHost, FiftyConcurrentProbesEachCountTheirOwnReplies) {
    // The vector has its full size before any thread starts, so each thread writes its own element
    // without a lock. An element never written keeps its error and fails below.
    std::vector<base::Result<PingResult>> pings(50, base::Error{"not run"});
    {
        // Leaving this scope joins the threads, so all results are stored before they are read.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < pings.size(); ++i) {
            threads.emplace_back([&pings, i] {
                pings[i] = PingHost(i % 2 == 0 ? "127.0.0.1" : "127.0.0." + std::to_string(i + 1), 20s, 0);
            });
        }
    }
    for (const auto& ping : pings) {
        ASSERT_TRUE(ping.ok()) << ping.error();
        EXPECT_EQ(ping->Sent, "1 packets");
        EXPECT_EQ(ping->Received, "1 packets");
    }
}

} // namespace
} // namespace kestrune::check
