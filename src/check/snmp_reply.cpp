#include "check/snmp_reply.h"

#include <algorithm>

namespace kestrune::check {

SnmpReply matchReply(std::span<const std::uint8_t> datagram, std::span<const std::int64_t> sentIds) {
    SnmpReply reply;
    auto response = decodeResponse(datagram);
    if (!response) {
        reply.failure = "decode response: " + response.error();
        return reply;
    }
    const bool answers =
        response->requestId == 0 || std::find(sentIds.begin(), sentIds.end(), response->requestId) != sentIds.end();
    reply.kind = answers ? SnmpReply::Kind::Answer : SnmpReply::Kind::OtherRequest;
    reply.response = std::move(*response);
    return reply;
}

} // namespace kestrune::check
