// The OID text reader and the GetRequest encoder, checked against the
// response decoder. The first byte picks the direction:
//  even: text to bytes. The rest is "community\nOID\nOID...", with the
//        request id in the four bytes after the selector. The request
//        encodes exactly when every OID parses; its bytes, read as a
//        response (the PDU tag is the only difference), give back the
//        community, the request id and each OID in its dotted form, whose
//        text parses to the same sub-identifiers.
//  odd:  bytes to text. Every variable name of a response that the text
//        reader accepts encodes into a request that decodes to the same name.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "check/snmp_ber.h"

namespace {

using kestrune::check::Bytes;
using kestrune::check::SnmpResponse;

void check(bool condition, const char* what) {
    if (!condition) {
        std::fputs(what, stderr);
        std::fputc('\n', stderr);
        __builtin_trap();
    }
}

std::string dotted(const std::vector<std::uint32_t>& arcs) {
    std::string text;
    for (const std::uint32_t arc : arcs) {
        text += "." + std::to_string(arc);
    }
    return text;
}

// Offset of the PDU tag in a message BER writes as SEQUENCE { INTEGER
// version, OCTET STRING community, PDU }, walked here from the lengths alone.
std::size_t pduTagOffset(const Bytes& message) {
    auto skipHeader = [&](std::size_t at) {
        const std::uint8_t first = message.at(at + 1);
        return at + 2 + (first < 0x80 ? 0 : (first & 0x7F));
    };
    auto elementEnd = [&](std::size_t at) {
        const std::uint8_t first = message.at(at + 1);
        std::size_t length = first;
        if (first >= 0x80) {
            length = 0;
            for (std::size_t i = 0; i < (first & 0x7Fu); ++i) {
                length = (length << 8) | message.at(at + 2 + i);
            }
        }
        return skipHeader(at) + length;
    };
    const std::size_t version = skipHeader(0);
    const std::size_t community = elementEnd(version);
    return elementEnd(community);
}

// Request bytes as the matching response: the agent answers with the same
// message under the Response PDU tag.
std::optional<SnmpResponse> asResponse(Bytes message) {
    const std::size_t tag = pduTagOffset(message);
    check(message.at(tag) == 0xA0, "request PDU tag not where BER puts it");
    message[tag] = 0xA2;
    auto decoded = kestrune::check::decodeResponse(message);
    check(decoded.ok(), "encoded request does not decode");
    return std::move(decoded.value());
}

void textToBytes(std::span<const std::uint8_t> data) {
    if (data.size() < 4) {
        return;
    }
    std::int32_t requestId = 0;
    std::memcpy(&requestId, data.data(), sizeof requestId);
    const std::string_view text(reinterpret_cast<const char*>(data.data()) + 4, data.size() - 4);
    const auto firstNewline = text.find('\n');
    const std::string community(text.substr(0, firstNewline));
    std::vector<std::string> oids;
    std::vector<std::vector<std::uint32_t>> parsed;
    bool allParse = true;
    for (std::size_t pos = firstNewline; pos != std::string_view::npos && oids.size() < 70;) {
        const auto next = text.find('\n', pos + 1);
        oids.emplace_back(text.substr(pos + 1, next == std::string_view::npos ? text.npos : next - pos - 1));
        pos = next;
        auto arcs = kestrune::check::parseOid(oids.back());
        if (arcs) {
            check(arcs->size() >= 2 && arcs->size() <= 128, "sub-identifier count out of range");
            check((*arcs)[0] <= 2 && ((*arcs)[0] == 2 || (*arcs)[1] < 40), "first arcs out of range");
            parsed.push_back(std::move(*arcs));
        } else {
            allParse = false;
        }
    }
    const auto encoded = kestrune::check::encodeGetRequest(community, requestId, oids);
    check(encoded.ok() == allParse, "request encodes although an OID is malformed, or the other way");
    if (!encoded) {
        return;
    }
    const auto response = asResponse(*encoded);
    check(response->version == 1 && response->errorStatus == 0 && response->errorIndex == 0, "header changed");
    check(response->community == community, "community changed");
    check(response->requestId == requestId, "request id changed");
    check(response->bindings.size() == parsed.size(), "binding count changed");
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        const auto& binding = response->bindings[i];
        check(binding.name == dotted(parsed[i]), "OID changed through encode and decode");
        check(binding.type == 0x05 && std::holds_alternative<std::monostate>(binding.value), "value not NULL");
        const auto again = kestrune::check::parseOid(binding.name);
        check(again.ok() && *again == parsed[i], "dotted form does not parse to the same OID");
    }
}

void bytesToText(std::span<const std::uint8_t> data) {
    const auto response = kestrune::check::decodeResponse(data);
    if (!response) {
        return;
    }
    for (const auto& binding : response->bindings) {
        check(binding.name.starts_with('.'), "name without its leading dot");
        const auto arcs = kestrune::check::parseOid(binding.name);
        if (!arcs) {
            continue;
        }
        check(dotted(*arcs) == binding.name, "decoded name not in the dotted form");
        const auto request = kestrune::check::encodeGetRequest(response->community, 1, {binding.name});
        check(request.ok(), "an accepted name does not encode");
        const auto again = asResponse(*request);
        check(again->bindings.size() == 1 && again->bindings[0].name == binding.name, "name changed through encoding");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    if ((data[0] & 1) == 0) {
        textToBytes(rest);
    } else {
        bytesToText(rest);
    }
    return 0;
}
