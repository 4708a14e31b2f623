// Arbitrary datagrams for the SNMP response decoder, and every value it
// yields through the formatter the results carry. Besides "no crash, no
// sanitizer report" what is decoded must be bounded by the datagram and
// written the way a reader reads it back:
//  - no more bindings than the datagram has room for, no text longer than
//    the datagram, every name a dotted OID with a leading dot;
//  - integers and counters written as decimals that read back as the value;
//  - an IpAddress a dotted quad (or, in 16 bytes, an IPv6 address), an
//    Opaque float in its shortest form that reads back as the same float, raw Opaque bytes as a bracketed list of
//    as many numbers as there are bytes;
//  - the GET's reply matching agrees with the decoder: what it refuses, and
//    which request ids a response answers.

#include <arpa/inet.h>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "check/snmp_ber.h"
#include "check/snmp_reply.h"
#include "check/snmp_value.h"

#include "fuzz_check.h"

namespace {

namespace check = kestrune::check;
namespace snmptag = kestrune::check::snmptag;

bool dottedOid(std::string_view name) {
    if (name.size() < 2 || name.front() != '.') {
        return false;
    }
    bool digit = false;
    for (const char c : name.substr(1)) {
        if (c == '.') {
            if (!digit) {
                return false;
            }
            digit = false;
        } else if (c >= '0' && c <= '9') {
            digit = true;
        } else {
            return false;
        }
    }
    return digit;
}

template <class Number>
bool readsBackAs(std::string_view text, Number expected) {
    Number back{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), back);
    return error == std::errc{} && end == text.data() + text.size() && back == expected;
}

bool dottedQuad(std::string_view text) {
    unsigned parts = 0;
    while (parts < 4) {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc{} || value > 255 || end == text.data()) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
        ++parts;
        if (parts < 4) {
            if (text.empty() || text.front() != '.') {
                return false;
            }
            text.remove_prefix(1);
        }
    }
    return text.empty();
}

template <class Float>
void checkFloat(const std::string& text, Float value) {
    if (std::isnan(value)) {
        require(text == "NaN", "NaN text");
    } else if (std::isinf(value)) {
        require(text == (value > 0 ? "+Inf" : "-Inf"), "infinity text");
    } else {
        Float back{};
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), back);
        require(error == std::errc{} && end == text.data() + text.size(), "float text unreadable");
        require(std::memcmp(&back, &value, sizeof back) == 0 || (back == 0 && value == 0),
                "float text does not read back");
    }
}

void checkBinding(const check::SnmpVarBind& binding, std::size_t datagramSize) {
    require(dottedOid(binding.name), "binding name is not a dotted OID");
    require(binding.name.size() <= 4 * datagramSize, "binding name longer than its bytes allow");
    const std::string text = check::pduValueToString(binding);
    const check::SnmpValue& value = binding.value;
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
        require(binding.type == snmptag::Integer && readsBackAs(text, *number), "integer text");
    } else if (const auto* counter = std::get_if<std::uint64_t>(&value)) {
        // A 32-bit kind sent in more than four bytes is passed on as sent.
        require(binding.type != snmptag::Integer && readsBackAs(text, *counter), "counter text");
    } else if (const auto* bytes = std::get_if<std::string>(&value)) {
        require(text == *bytes && bytes->size() <= datagramSize * 4, "text value");
        if (binding.type == snmptag::IpAddress) {
            in6_addr v6{};
            require(dottedQuad(text) || inet_pton(AF_INET6, text.c_str(), &v6) == 1,
                    "IpAddress is neither a dotted quad nor an IPv6 address");
        }
    } else if (const auto* single = std::get_if<float>(&value)) {
        checkFloat(text, *single);
    } else if (const auto* wide = std::get_if<double>(&value)) {
        checkFloat(text, *wide);
    } else if (const auto* raw = std::get_if<check::Bytes>(&value)) {
        require(text.size() >= 2 && text.front() == '[' && text.back() == ']', "byte list brackets");
        std::size_t numbers = raw->empty() ? 0 : 1;
        for (const char c : text) {
            numbers += c == ' ' ? 1 : 0;
        }
        require(numbers == raw->size() && raw->size() <= datagramSize, "byte list length");
    } else {
        require(text == "<nil>", "a binding without a value has a text");
    }
}

// The GET's verdict on the datagram agrees with the decoder: bytes it refuses
// are the attempt's failure, with the decoder's reason; a response answers
// exactly when its id is one sent (or 0), and comes through unchanged.
void checkReplyMatching(std::span<const std::uint8_t> datagram,
                        const kestrune::base::Result<check::SnmpResponse>& decoded) {
    using Kind = check::SnmpReply::Kind;
    const std::int64_t id = decoded ? decoded->requestId : 0;
    // Neighbouring ids, wrapping at the ends of the range.
    const auto near = [id](std::int64_t by) {
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(id) + static_cast<std::uint64_t>(by));
    };
    const std::int64_t others[] = {near(-1), near(1), near(2)};
    const auto other = check::matchReply(datagram, others);
    if (!decoded) {
        require(other.kind == Kind::Undecodable && other.failure == "decode response: " + decoded.error(),
                "undecodable bytes matched");
        return;
    }
    require(other.kind == (id == 0 ? Kind::Answer : Kind::OtherRequest), "a reply to another request taken");
    const std::int64_t sent[] = {near(1), id, near(-1)};
    const auto answer = check::matchReply(datagram, sent);
    require(answer.kind == Kind::Answer && answer.failure.empty(), "the reply to a request sent refused");
    require(answer.response.requestId == id && answer.response.community == decoded->community &&
                answer.response.errorStatus == decoded->errorStatus &&
                answer.response.bindings.size() == decoded->bindings.size(),
            "the answer differs from the decoded response");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto response = check::decodeResponse(std::span(data, size));
    checkReplyMatching(std::span(data, size), response);
    if (!response) {
        return 0;
    }
    require(response->community.size() <= size, "community longer than the datagram");
    // A binding is at least a sequence header, an OID of one byte and a NULL.
    require(response->bindings.size() * 7 <= size, "more bindings than bytes");
    for (const auto& binding : response->bindings) {
        checkBinding(binding, size);
    }
    return 0;
}
