// Writing a GetRequest: the few BER forms a request needs (definite
// lengths, two's-complement integers, base-128 object identifiers).

#include "check/snmp_ber.h"

#include <limits>

namespace kestrune::check {
namespace {

using base::Error;
using base::Result;
using Span = std::span<const std::uint8_t>;

constexpr std::size_t kMaxSubIdentifiers = 128;

// Lengths below 128 take one byte; longer ones take a count byte and then the length, high byte
// first. So 127 is 0x7F, 128 is 0x81 0x80 and 300 is 0x82 0x01 0x2C. The digits are collected low
// byte first and written out backwards.
void appendLength(Bytes& out, std::size_t length) {
    if (length < 0x80) {
        out.push_back(static_cast<std::uint8_t>(length));
        return;
    }
    std::uint8_t digits[sizeof(std::size_t)];
    std::size_t count = 0;
    for (; length > 0; length >>= 8) {
        digits[count++] = static_cast<std::uint8_t>(length & 0xFF);
    }
    out.push_back(static_cast<std::uint8_t>(0x80 | count));
    while (count > 0) {
        out.push_back(digits[--count]);
    }
}

// The length goes before the content, so the content must be complete by now; that is why messages
// are built from the inside out. `content` must not view `out`, which may reallocate while it
// grows.
void appendElement(Bytes& out, std::uint8_t tag, Span content) {
    out.push_back(tag);
    appendLength(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
}

void appendInteger(Bytes& out, std::int64_t value) {
    Bytes content;
    for (int shift = 56; shift >= 0; shift -= 8) {
        content.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> shift));
    }
    std::size_t skip = 0;
    // Drops leading bytes that only repeat the sign: 1 becomes 0x01 and -1 becomes 0xFF, but 128
    // stays 0x00 0x80. Stopping at 7 leaves at least one byte, so 0 is still written, and keeps
    // `skip + 1` inside the eight bytes.
    while (skip < 7 && ((content[skip] == 0x00 && (content[skip + 1] & 0x80) == 0) ||
                        (content[skip] == 0xFF && (content[skip + 1] & 0x80) != 0))) {
        ++skip;
    }
    appendElement(out, snmptag::Integer, Span(content).subspan(skip));
}

void appendSubIdentifier(Bytes& out, std::uint64_t value) {
    // Ten groups of seven bits are enough for any 64-bit value. The loop runs at least once, so 0
    // still gives a byte; 311 gives 0x82 0x37, with the top bit set on all but the last byte.
    std::uint8_t groups[10];
    std::size_t count = 0;
    do {
        groups[count++] = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
    } while (value > 0);
    while (count > 0) {
        --count;
        out.push_back(static_cast<std::uint8_t>(groups[count] | (count > 0 ? 0x80 : 0)));
    }
}

} // namespace

Result<std::vector<std::uint32_t>> parseOid(std::string_view text) {
    if (!text.empty() && text.front() == '.') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return Error{"empty"};
    }
    std::vector<std::uint32_t> arcs;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        // An empty part comes from a doubled or trailing dot. Ten digits are enough for 4294967295
        // and cannot overflow the 64-bit sum below, so the range can be tested after the loop.
        if (part.empty() || part.size() > 10) {
            return Error{"bad sub-identifier \"" + std::string(part) + "\""};
        }
        std::uint64_t value = 0;
        for (const char c : part) {
            if (c < '0' || c > '9') {
                return Error{"bad sub-identifier \"" + std::string(part) + "\""};
            }
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            return Error{"sub-identifier " + std::string(part) + " out of range"};
        }
        arcs.push_back(static_cast<std::uint32_t>(value));
        if (arcs.size() > kMaxSubIdentifiers) {
            return Error{"more than " + std::to_string(kMaxSubIdentifiers) + " sub-identifiers"};
        }
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    if (arcs.size() < 2) {
        return Error{"fewer than 2 sub-identifiers"};
    }
    // The first two arcs share one number on the wire, 40 * first + second. Were 1.40 let through,
    // it would pack to 80 and read back as 2.0.
    if (arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40)) {
        return Error{"first arcs " + std::to_string(arcs[0]) + "." + std::to_string(arcs[1]) + " out of range"};
    }
    return arcs;
}

Result<Bytes> encodeGetRequest(std::string_view community, std::int32_t requestId,
                               const std::vector<std::string>& oids) {
    Bytes bindings;
    // A single malformed OID fails the whole request, so bindings are never silently left out and
    // the rest keep the order of `oids`.
    for (const auto& oid : oids) {
        auto arcs = parseOid(oid);
        if (!arcs) {
            return Error{"invalid OID \"" + oid + "\": " + arcs.error()};
        }
        Bytes name;
        // Packs 1.3 into 43, the byte 0x2B. The sum is 64 bits wide because the second arc under 2
        // may be as large as 4294967295, and adding 80 to that exceeds 32 bits.
        appendSubIdentifier(name, std::uint64_t{(*arcs)[0]} * 40 + (*arcs)[1]);
        for (std::size_t i = 2; i < arcs->size(); ++i) {
            appendSubIdentifier(name, (*arcs)[i]);
        }
        Bytes binding;
        appendElement(binding, snmptag::ObjectIdentifier, name);
        appendElement(binding, snmptag::Null, {});
        appendElement(bindings, snmptag::Sequence, binding);
    }
    Bytes pdu;
    appendInteger(pdu, requestId);
    appendInteger(pdu, 0); // error-status
    appendInteger(pdu, 0); // error-index
    appendElement(pdu, snmptag::Sequence, bindings);

    Bytes message;
    appendInteger(message, 1); // version 2c
    appendElement(message, snmptag::OctetString,
                  Span(reinterpret_cast<const std::uint8_t*>(community.data()), community.size()));
    appendElement(message, snmptag::GetRequest, pdu);
    Bytes out;
    appendElement(out, snmptag::Sequence, message);
    return out;
}

} // namespace kestrune::check
