// How a finished IcmpSendEcho2 / Icmp6SendEcho2 reply buffer is read: which
// statuses count as an answer and where the echoed payload is taken from.
// The buffers are built here in the system's layout.

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <icmpapi.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/icmp_echo_windows.h"

namespace kestrune::engine {
namespace {

// No value repeats and the length equals the 24 passed to every echoedPayload call below, so a
// copy from a wrong offset or one cut short compares unequal.
const std::vector<std::uint8_t> kPayload = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                            13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};

// An IPv4 reply buffer: the reply, then `dataSize` bytes of the payload
// where `dataOffset` says (from the buffer's start).
struct V4Buffer {
    std::vector<std::byte> bytes = std::vector<std::byte>(sizeof(ICMP_ECHO_REPLY) + 64);

    // The reply holds a pointer into this object's own vector, so a copied V4Buffer would still
    // point at the original's bytes; the tests build each one in place.
    V4Buffer(ULONG status, std::size_t dataOffset, USHORT dataSize) {
        ICMP_ECHO_REPLY reply{};
        reply.Status = status;
        reply.DataSize = dataSize;
        reply.Data = bytes.data() + dataOffset;
        std::memcpy(bytes.data(), &reply, sizeof reply);
        // The whole payload is written whatever status and dataSize say, so a refused reply can
        // still have real data behind it, and a size of 20 must cut the 24 bytes short.
        if (dataOffset + kPayload.size() <= bytes.size()) {
            std::memcpy(bytes.data() + dataOffset, kPayload.data(), kPayload.size());
        }
    }
};

// Unlike the IPv4 form, no pointer or length is filled in; the payload just follows the structure.
// With 40 data bytes the last 16 stay zero, with 10 only the first 10 payload bytes are copied.
std::vector<std::byte> v6Buffer(ULONG status, std::size_t dataBytes) {
    std::vector<std::byte> bytes(sizeof(Icmpv6EchoReply) + dataBytes);
    Icmpv6EchoReply reply{};
    reply.status = status;
    std::memcpy(bytes.data(), &reply, sizeof reply);
    std::memcpy(bytes.data() + sizeof reply, kPayload.data(), std::min(dataBytes, kPayload.size()));
    return bytes;
}

TEST(SystemEchoReplyBuffer, OnlyASuccessfulReplyGivesItsEchoedPayload) {
    const std::size_t after = sizeof(ICMP_ECHO_REPLY);
    struct Case {
        const char* name;
        ULONG status;
        std::size_t dataOffset;
        USHORT dataSize;
        std::optional<std::vector<std::uint8_t>> expected;
    };
    // The unreachable and expired cases carry a full payload, so only the status can rule them
    // out. A success of size 0 expects an empty vector, not nullopt: an answer without data is
    // still an answer. A size of 200 exceeds the 64 bytes behind the reply.
    const std::vector<Case> cases = {
        {"echo reply", IP_SUCCESS, after, 24, kPayload},
        {"shorter echo", IP_SUCCESS, after, 20, std::vector<std::uint8_t>(kPayload.begin(), kPayload.begin() + 20)},
        {"no data", IP_SUCCESS, after, 0, std::vector<std::uint8_t>{}},
        {"host unreachable", IP_DEST_HOST_UNREACHABLE, after, 24, std::nullopt},
        {"network unreachable", IP_DEST_NET_UNREACHABLE, after, 24, std::nullopt},
        {"timed out", IP_REQ_TIMED_OUT, after, 0, std::nullopt},
        {"TTL expired on the way", IP_TTL_EXPIRED_TRANSIT, after, 24, std::nullopt},
        {"general failure", IP_GENERAL_FAILURE, after, 0, std::nullopt},
        {"data running past the buffer", IP_SUCCESS, after, 200, std::nullopt},
    };
    for (const auto& c : cases) {
        V4Buffer buffer(c.status, c.dataOffset, c.dataSize);
        EXPECT_EQ(echoedPayload(net::IpFamily::v4, buffer.bytes, 24), c.expected) << c.name;
    }

    // Data pointers outside the buffer are never followed.
    V4Buffer outside(IP_SUCCESS, after, 24);
    ICMP_ECHO_REPLY reply;
    std::memcpy(&reply, outside.bytes.data(), sizeof reply);
    // The reply's own address is readable memory, so following it would return bytes instead of
    // crashing. Status and size stay those of a good reply, which leaves the pointer as the reason
    // to refuse.
    for (void* data : {static_cast<void*>(nullptr), static_cast<void*>(outside.bytes.data() + outside.bytes.size() + 1),
                       static_cast<void*>(&reply)}) {
        reply.Data = data;
        std::memcpy(outside.bytes.data(), &reply, sizeof reply);
        EXPECT_FALSE(echoedPayload(net::IpFamily::v4, outside.bytes, 24).has_value());
    }
    EXPECT_FALSE(
        echoedPayload(net::IpFamily::v4, std::span(outside.bytes.data(), sizeof(ICMP_ECHO_REPLY) - 1), 24).has_value());
}

TEST(SystemEchoReplyBuffer, IPv6PayloadFollowsTheReplyAsLongAsTheRequest) {
    struct Case {
        const char* name;
        std::vector<std::byte> buffer;
        std::optional<std::vector<std::uint8_t>> expected;
    };
    // The request length of 24 caps the result: 40 bytes of room still give 24, and 10 give just
    // those 10, whereas the IPv4 cases expect nothing when the size overruns the buffer.
    const std::vector<Case> cases = {
        {"echo reply", v6Buffer(IP_SUCCESS, 24), kPayload},
        {"room beyond the payload", v6Buffer(IP_SUCCESS, 40), kPayload},
        {"buffer cut short", v6Buffer(IP_SUCCESS, 10),
         std::vector<std::uint8_t>(kPayload.begin(), kPayload.begin() + 10)},
        {"address unreachable", v6Buffer(IP_DEST_HOST_UNREACHABLE, 24), std::nullopt},
        {"hop limit exceeded", v6Buffer(IP_TTL_EXPIRED_TRANSIT, 24), std::nullopt},
        {"timed out", v6Buffer(IP_REQ_TIMED_OUT, 24), std::nullopt},
        {"shorter than the reply", std::vector<std::byte>(sizeof(Icmpv6EchoReply) - 1), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(echoedPayload(net::IpFamily::v6, c.buffer, 24), c.expected) << c.name;
    }
    // The status sits where the system puts it: after the packed 26-byte
    // address and two bytes of padding.
    auto buffer = v6Buffer(IP_SUCCESS, 24);
    const ULONG unreachable = IP_DEST_HOST_UNREACHABLE;
    // Written by raw offset: if the structure kept its status elsewhere, the success stored by
    // v6Buffer would survive and the payload would come back.
    std::memcpy(buffer.data() + 28, &unreachable, sizeof unreachable);
    EXPECT_FALSE(echoedPayload(net::IpFamily::v6, buffer, 24).has_value());
}

} // namespace
} // namespace kestrune::engine
