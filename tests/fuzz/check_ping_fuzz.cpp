// The echo reply parser and filter on arbitrary datagrams, as a raw socket
// may deliver anything. The first byte picks the family; every parsed reply
// must carry the run's identity and a full payload, and each sequence may be
// taken once only.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "check/ping.h"

using kestrune::check::AwaitedSequences;
using kestrune::check::EchoIdentity;
using kestrune::net::IpFamily;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const IpFamily family = (data[0] & 1) != 0 ? IpFamily::v6 : IpFamily::v4;
    const std::span<const std::uint8_t> datagram(data + 1, size - 1);

    EchoIdentity identity;
    identity.identifier = 0x1234;
    identity.tracking.fill(0xA5);

    AwaitedSequences awaited;
    awaited.sent(0);
    awaited.sent(1);
    const auto reply = kestrune::check::parseEchoReply(family, datagram, identity);
    if (!reply) {
        return 0;
    }
    // A counted reply holds an ICMP header and a 24-byte payload.
    if (datagram.size() < 8 + kestrune::check::kEchoPayloadSize) {
        std::abort();
    }
    const bool first = awaited.take(reply->sequence);
    if (awaited.take(reply->sequence)) {
        std::abort(); // a duplicate must never count
    }
    if (first != (reply->sequence <= 1)) {
        std::abort();
    }
    return 0;
}
