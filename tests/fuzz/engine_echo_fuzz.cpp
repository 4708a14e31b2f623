// The Windows echo reply buffer, read as bytes (it builds and runs on every
// system). The first byte picks the family, the next two are the request's
// size, the rest is the buffer. An IPv4 reply's data pointer is set from
// its own bytes to somewhere around the buffer, before it, inside or past
// its end. Besides "no crash, no sanitizer report": a payload comes only
// from a reply that succeeded, and it is exactly the bytes the reply
// points to (IPv4, wholly inside the buffer) or that follow it (IPv6, as
// long as the request or as the buffer allows).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "engine/echo_reply.h"

#include "fuzz_check.h"

namespace {

namespace engine = kestrune::engine;

std::uint32_t statusAt(const std::vector<std::byte>& buffer, std::size_t offset) {
    std::uint32_t status = 0;
    std::memcpy(&status, buffer.data() + offset, sizeof status);
    return status;
}

void checkV4(std::vector<std::byte>& buffer, std::size_t requestSize) {
    std::optional<std::vector<std::uint8_t>> expected;
    if (buffer.size() >= sizeof(engine::EchoReplyV4)) {
        std::uint16_t raw = 0;
        std::memcpy(&raw, buffer.data() + offsetof(engine::EchoReplyV4, data), sizeof raw);
        const long offset = static_cast<long>(raw % (buffer.size() + 64)) - 32;
        const std::uintptr_t data =
            reinterpret_cast<std::uintptr_t>(buffer.data()) + static_cast<std::uintptr_t>(offset);
        std::memcpy(buffer.data() + offsetof(engine::EchoReplyV4, data), &data, sizeof data);
        std::uint16_t dataSize = 0;
        std::memcpy(&dataSize, buffer.data() + offsetof(engine::EchoReplyV4, dataSize), sizeof dataSize);
        if (statusAt(buffer, offsetof(engine::EchoReplyV4, status)) == engine::kEchoSucceeded && offset >= 0 &&
            static_cast<std::size_t>(offset) + dataSize <= buffer.size()) {
            const auto* first = reinterpret_cast<const std::uint8_t*>(buffer.data()) + offset;
            expected.emplace(first, first + dataSize);
        }
    }
    require(engine::echoedPayload(kestrune::net::IpFamily::v4, buffer, requestSize) == expected,
            "an IPv4 payload not the bytes the reply points to");
}

void checkV6(const std::vector<std::byte>& buffer, std::size_t requestSize) {
    std::optional<std::vector<std::uint8_t>> expected;
    constexpr std::size_t head = sizeof(engine::Icmpv6EchoReply);
    if (buffer.size() >= head &&
        statusAt(buffer, offsetof(engine::Icmpv6EchoReply, status)) == engine::kEchoSucceeded) {
        const auto* first = reinterpret_cast<const std::uint8_t*>(buffer.data()) + head;
        expected.emplace(first, first + std::min(requestSize, buffer.size() - head));
    }
    require(engine::echoedPayload(kestrune::net::IpFamily::v6, buffer, requestSize) == expected,
            "an IPv6 payload not the bytes after the reply");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    const std::size_t requestSize = data[1] | (data[2] << 8);
    const auto* bytes = reinterpret_cast<const std::byte*>(data);
    std::vector<std::byte> buffer(bytes + 3, bytes + size);
    if (data[0] % 2 == 0) {
        checkV4(buffer, requestSize);
    } else {
        checkV6(buffer, requestSize);
    }
    return 0;
}
