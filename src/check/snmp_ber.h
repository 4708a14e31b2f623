#pragma once

// BER encoding of SNMPv2c GetRequest messages and decoding of their Response
// messages: only what a GET client needs, strict about lengths and bounds so
// that no datagram can make the decoder read outside it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace kestrune::check {

using Bytes = std::vector<std::uint8_t>;

// ASN.1 tags of the values an SNMP agent returns.
namespace snmptag {
inline constexpr std::uint8_t Integer = 0x02;
inline constexpr std::uint8_t OctetString = 0x04;
inline constexpr std::uint8_t Null = 0x05;
inline constexpr std::uint8_t ObjectIdentifier = 0x06;
inline constexpr std::uint8_t IpAddress = 0x40;
inline constexpr std::uint8_t Counter32 = 0x41;
inline constexpr std::uint8_t Gauge32 = 0x42;
inline constexpr std::uint8_t TimeTicks = 0x43;
inline constexpr std::uint8_t Opaque = 0x44;
inline constexpr std::uint8_t Counter64 = 0x46;
inline constexpr std::uint8_t Uinteger32 = 0x47;
inline constexpr std::uint8_t NoSuchObject = 0x80;
inline constexpr std::uint8_t NoSuchInstance = 0x81;
inline constexpr std::uint8_t EndOfMibView = 0x82;
inline constexpr std::uint8_t Sequence = 0x30;
inline constexpr std::uint8_t GetRequest = 0xA0;
inline constexpr std::uint8_t Response = 0xA2;
} // namespace snmptag

// A value as delivered to callers, by tag: INTEGER as int64; Counter32,
// Gauge32, TimeTicks, Counter64 and Uinteger32 as uint64; OCTET STRING as its
// bytes; OBJECT IDENTIFIER and IpAddress as text; Opaque as float, double or
// its raw bytes; everything else (and an IpAddress of length 0) as no value.
using SnmpValue = std::variant<std::monostate, std::int64_t, std::uint64_t, std::string, float, double, Bytes>;

struct SnmpVarBind {
    std::string name;      // dotted, with a leading dot
    std::uint8_t type = 0; // first byte of the value's tag
    SnmpValue value;
};

struct SnmpResponse {
    std::int64_t version = 0;
    std::string community;
    std::int64_t requestId = 0;
    std::int64_t errorStatus = 0;
    std::int64_t errorIndex = 0;
    std::vector<SnmpVarBind> bindings;
};

// Sub-identifiers of a dotted OID ("1.3.6.1" or ".1.3.6.1"): at least two,
// at most 128, each fitting 32 bits, the first 0 to 2, the second below 40
// unless the first is 2. Anything else is malformed.
base::Result<std::vector<std::uint32_t>> parseOid(std::string_view text);

// A complete GetRequest message (version 2c) with one NULL binding per OID.
base::Result<Bytes> encodeGetRequest(std::string_view community, std::int32_t requestId,
                                     const std::vector<std::string>& oids);

// Decodes one Response message. Any structural fault (bad length, truncated
// element, wrong tag, integer too large, malformed OID) is an error.
base::Result<SnmpResponse> decodeResponse(std::span<const std::uint8_t> datagram);

} // namespace kestrune::check
