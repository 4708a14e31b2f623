#include "engine/echo_reply.h"

#include <algorithm>
#include <cstring>

namespace kestrune::engine {

std::optional<std::vector<std::uint8_t>> echoedPayload(net::IpFamily family, std::span<const std::byte> buffer,
                                                       std::size_t requestSize) {
    if (family == net::IpFamily::v4) {
        EchoReplyV4 reply;
        if (buffer.size() < sizeof reply) {
            return std::nullopt;
        }
        std::memcpy(&reply, buffer.data(), sizeof reply);
        if (reply.status != kEchoSucceeded) {
            return std::nullopt;
        }
        const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
        const auto end = begin + buffer.size();
        const auto data = reinterpret_cast<std::uintptr_t>(reply.data);
        if (data < begin || data > end || reply.dataSize > end - data) {
            return std::nullopt;
        }
        // Copied as a range: an empty payload has no storage to copy into.
        const auto* first = reinterpret_cast<const std::uint8_t*>(buffer.data()) + (data - begin);
        return std::vector<std::uint8_t>(first, first + reply.dataSize);
    }
    Icmpv6EchoReply reply;
    if (buffer.size() < sizeof reply) {
        return std::nullopt;
    }
    std::memcpy(&reply, buffer.data(), sizeof reply);
    if (reply.status != kEchoSucceeded) {
        return std::nullopt;
    }
    const std::size_t size = std::min(requestSize, buffer.size() - sizeof reply);
    const auto* first = reinterpret_cast<const std::uint8_t*>(buffer.data()) + sizeof reply;
    return std::vector<std::uint8_t>(first, first + size);
}

} // namespace kestrune::engine
