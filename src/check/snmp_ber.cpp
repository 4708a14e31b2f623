/*
 * Decodes a received datagram into an SnmpResponse. decodeResponse opens the nested elements from
 * the outside in, with a Reader for the message, its fields, the PDU, the binding list and each
 * binding, and decodeValue then picks a decoder by the value's tag. The spans passed around are
 * views into the datagram, but what ends up in the response is copied, so the response may outlive
 * the buffer. The first fault ends the decoding, and its error text usually names the part being
 * read.
 */
#include "check/snmp_ber.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <limits>

namespace kestrune::check {
namespace {

using base::Error;
using base::Result;
using Span = std::span<const std::uint8_t>;

std::string hexByte(std::uint8_t byte) {
    static constexpr char kDigits[] = "0123456789abcdef";
    return std::string("0x") + kDigits[byte >> 4] + kDigits[byte & 0x0F];
}

// One decoded element. The content is a view into the reader's data and lives no longer than those
// bytes; for a tag of several bytes only the first is kept.
struct Element {
    std::uint8_t tag = 0;
    Span content;
};

// Walks the elements of one constructed value. Every length is checked
// against what is left before anything is read.
class Reader {
public:
    explicit Reader(Span data) : data_(data) {}

    bool atEnd() const { return pos_ >= data_.size(); }

    Result<Element> next() {
        if (atEnd()) {
            return Error{"truncated message"};
        }
        Element element;
        element.tag = data_[pos_++];
        if ((element.tag & 0x1F) == 0x1F) {
            // High tag numbers continue while bit 8 is set; none of ours is
            // that long, but an unknown value type may be.
            std::size_t extra = 0;
            do {
                // Up to four further tag bytes are accepted; a fifth, or data that ends before the
                // tag does, is an error.
                if (atEnd() || ++extra > 4) {
                    return Error{"bad tag"};
                }
            } while ((data_[pos_++] & 0x80) != 0);
        }
        auto length = readLength();
        if (!length) {
            return Error{length.error()};
        }
        // The length is compared with what is left, not added to the position first, so a huge
        // length cannot wrap the sum and pass.
        if (*length > data_.size() - pos_) {
            return Error{"element length " + std::to_string(*length) + " exceeds the " +
                         std::to_string(data_.size() - pos_) + " bytes left"};
        }
        element.content = data_.subspan(pos_, *length);
        pos_ += *length;
        return element;
    }

    // Reads the next element and insists on its tag, returning just the content. `what` opens the
    // error text, as in "version: tag 0x04, want 0x02". The element is consumed even when the tag
    // is wrong, so a caller cannot retry with another tag.
    Result<Span> expect(std::uint8_t tag, const char* what) {
        auto element = next();
        if (!element) {
            return Error{std::string(what) + ": " + element.error()};
        }
        if (element->tag != tag) {
            return Error{std::string(what) + ": tag " + hexByte(element->tag) + ", want " + hexByte(tag)};
        }
        return element->content;
    }

    // A first byte below 0x80 is the length itself; otherwise its low seven bits count the length
    // bytes that follow, high byte first. So 0x05 means 5, and 0x82 0x01 0x2C means 300. It is
    // public because decodeOpaque reads a length without a tag byte that next() could take.
    Result<std::size_t> readLength() {
        if (atEnd()) {
            return Error{"truncated length"};
        }
        const std::uint8_t first = data_[pos_++];
        if (first < 0x80) {
            return std::size_t{first};
        }
        const std::size_t count = first & 0x7F;
        if (count == 0) {
            return Error{"indefinite length"};
        }
        if (count > 4) {
            return Error{"length of " + std::to_string(count) + " bytes"};
        }
        // Checked once for all the length bytes, so the loop below can read them without a test of
        // its own.
        if (count > data_.size() - pos_) {
            return Error{"truncated length"};
        }
        std::size_t length = 0;
        for (std::size_t i = 0; i < count; ++i) {
            length = (length << 8) | data_[pos_++];
        }
        return length;
    }

    Span rest() const { return data_.subspan(pos_); }

private:
    Span data_;
    // Never passes the size of the data, which keeps the unsigned subtraction `data_.size() -
    // pos_` from wrapping.
    std::size_t pos_ = 0;
};

// Reads a two's-complement integer, high byte first. A leading byte is dropped only when the next
// one carries the same sign: 0x00 0x05 shrinks to 5, but 0x00 0x80 keeps both bytes, because 0x80
// alone would read as -128 instead of 128.
Result<std::int64_t> decodeSigned(Span content) {
    if (content.empty()) {
        return Error{"empty integer"};
    }
    // Redundant sign bytes are tolerated as long as the value fits.
    while (content.size() > 1 &&
           ((content[0] == 0x00 && (content[1] & 0x80) == 0) || (content[0] == 0xFF && (content[1] & 0x80) != 0))) {
        content = content.subspan(1);
    }
    if (content.size() > 8) {
        return Error{"integer too large"};
    }
    // Starting from all ones for a negative number extends the sign as the bytes are shifted in:
    // 0xFF 0x7F gives -129. The work is done unsigned so that the shifts stay well defined.
    std::uint64_t bits = (content[0] & 0x80) != 0 ? ~std::uint64_t{0} : 0;
    for (const std::uint8_t byte : content) {
        bits = (bits << 8) | byte;
    }
    return static_cast<std::int64_t>(bits);
}

// Counters, gauges and time ticks are unsigned; agents differ on whether a
// set top bit gets the leading zero byte BER asks for, so both forms read the same.
Result<std::uint64_t> decodeUnsigned(Span content) {
    if (content.empty()) {
        return Error{"empty integer"};
    }
    // Zeros are dropped before the size test, so a 64-bit counter sent as nine bytes with a
    // leading zero still fits. One byte is kept, so zero reads as 0.
    while (content.size() > 1 && content[0] == 0x00) {
        content = content.subspan(1);
    }
    if (content.size() > 8) {
        return Error{"integer too large"};
    }
    std::uint64_t value = 0;
    for (const std::uint8_t byte : content) {
        value = (value << 8) | byte;
    }
    return value;
}

// Each sub-identifier is a run of 7-bit groups, high group first, with the top bit set on all but
// its last byte. The bytes 0x2B 0x06 0x01 become 43, 6, 1 and then the text ".1.3.6.1".
Result<std::string> decodeOid(Span content) {
    if (content.empty()) {
        return Error{"empty object identifier"};
    }
    std::vector<std::uint64_t> subIdentifiers;
    std::uint64_t value = 0;
    bool open = false;
    for (const std::uint8_t byte : content) {
        // Tested before the shift, since shifting a larger value left by seven would silently lose
        // its top bits.
        if (value > (std::numeric_limits<std::uint64_t>::max() >> 7)) {
            return Error{"object identifier sub-identifier too large"};
        }
        value = (value << 7) | (byte & 0x7F);
        open = (byte & 0x80) != 0;
        if (!open) {
            subIdentifiers.push_back(value);
            value = 0;
        }
    }
    // The last byte still announced another one. Past this test the list holds at least one entry,
    // which the access to index 0 below relies on.
    if (open) {
        return Error{"truncated object identifier"};
    }
    // The first sub-identifier packs two arcs: 40 * first + second, where
    // only the arc 2 may have a second arc of 40 or more.
    const std::uint64_t packed = subIdentifiers[0];
    // For example 39 gives 0.39, 43 gives 1.3 and 120 gives 2.40.
    const std::uint64_t first = packed < 40 ? 0 : packed < 80 ? 1 : 2;
    std::string text = "." + std::to_string(first) + "." + std::to_string(packed - 40 * first);
    for (std::size_t i = 1; i < subIdentifiers.size(); ++i) {
        text += "." + std::to_string(subIdentifiers[i]);
    }
    return text;
}

std::string dottedQuad(Span bytes) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        text += (i == 0 ? "" : ".") + std::to_string(bytes[i]);
    }
    return text;
}

// RFC 5952 text: lower-case hex, the longest run of two or more zero groups
// (the first one on a tie) shortened to "::", mapped IPv4 in dotted form.
std::string ipv6Text(Span bytes) {
    // The caller must pass exactly 16 bytes; decodeValue tests the size before calling, and
    // nothing here does so again.
    static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::equal(bytes.begin(), bytes.begin() + 12, std::begin(kMappedPrefix))) {
        return "::ffff:" + dottedQuad(bytes.subspan(12));
    }
    std::uint16_t groups[8];
    for (int i = 0; i < 8; ++i) {
        groups[i] = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
    }
    // Starting at length 1 keeps a single zero group from being shortened, and the strict
    // comparison below lets the first of two equal runs win.
    int bestStart = -1;
    int bestLength = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && groups[j] == 0) {
            ++j;
        }
        if (j - i > bestLength) {
            bestStart = i;
            bestLength = j - i;
        }
        // After a run of zeros the search resumes at the group that ended it; without a run it
        // moves on by one, so the loop always advances.
        i = j == i ? i + 1 : j;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 8; ++i) {
        // The "::" stands for the whole run and brings its own colons, so the test below adds none
        // after it. The groups 2001:db8:0:0:1:0:0:1 come out as "2001:db8::1:0:0:1". The skip is
        // one short because the loop adds the last step.
        if (i == bestStart) {
            text += "::";
            i += bestLength - 1;
            continue;
        }
        if (!text.empty() && text.back() != ':') {
            text += ':';
        }
        bool leading = true;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const int digit = (groups[i] >> shift) & 0xF;
            // Drops leading zeros, but the last digit is written regardless, so a zero group
            // outside the shortened run shows as "0".
            if (digit != 0 || !leading || shift == 0) {
                text += kDigits[digit];
                leading = false;
            }
        }
    }
    return text;
}

// Opaque may wrap a float (tag 0x9f78) or a double (0x9f79); any other
// content is handed on as bytes.
SnmpValue decodeOpaque(Span content) {
    // Three bytes are the least that hold the two tag bytes and a length.
    if (content.size() >= 3 && content[0] == 0x9F && (content[1] == 0x78 || content[1] == 0x79)) {
        Reader inner(content.subspan(2));
        const auto length = inner.readLength();
        const std::size_t want = content[1] == 0x78 ? 4 : 8;
        // The length must match the type and the content must end there. Otherwise the whole
        // content, tag bytes included, is returned raw and not as an error. As an example, 0x9F
        // 0x78 0x04 0x41 0x20 0x00 0x00 is the float 10.0.
        if (length && *length == want && inner.rest().size() == want) {
            std::uint64_t bits = 0;
            for (const std::uint8_t byte : inner.rest()) {
                bits = (bits << 8) | byte;
            }
            if (want == 4) {
                return std::bit_cast<float>(static_cast<std::uint32_t>(bits));
            }
            return std::bit_cast<double>(bits);
        }
    }
    return Bytes(content.begin(), content.end());
}

Result<SnmpValue> decodeValue(std::uint8_t tag, Span content) {
    switch (tag) {
    case snmptag::Integer: {
        auto value = decodeSigned(content);
        return value ? Result<SnmpValue>(SnmpValue(*value)) : Error{value.error()};
    }
    case snmptag::Counter32:
    case snmptag::Gauge32:
    case snmptag::TimeTicks:
    case snmptag::Counter64:
    case snmptag::Uinteger32: {
        auto value = decodeUnsigned(content);
        return value ? Result<SnmpValue>(SnmpValue(*value)) : Error{value.error()};
    }
    case snmptag::OctetString:
        return SnmpValue(std::string(content.begin(), content.end()));
    case snmptag::ObjectIdentifier: {
        auto text = decodeOid(content);
        return text ? Result<SnmpValue>(SnmpValue(std::move(*text))) : Error{text.error()};
    }
    case snmptag::IpAddress:
        // Neither 4 nor 16 bytes is no address at all.
        if (content.size() == 4) {
            return SnmpValue(dottedQuad(content));
        }
        if (content.size() == 16) {
            return SnmpValue(ipv6Text(content));
        }
        return SnmpValue();
    case snmptag::Opaque:
        return decodeOpaque(content);
    // NULL, the three exception tags and unknown types end here as no value, not as an error, so
    // one of them does not cost the other bindings. The caller can still tell them apart by the
    // binding's type.
    default:
        return SnmpValue();
    }
}

Result<SnmpVarBind> decodeVarBind(Span content) {
    Reader reader(content);
    auto name = reader.expect(snmptag::ObjectIdentifier, "variable name");
    if (!name) {
        return Error{name.error()};
    }
    auto nameText = decodeOid(*name);
    if (!nameText) {
        return Error{"variable name: " + nameText.error()};
    }
    // The value may have any tag, so this calls next() and not expect(). The name is decoded first
    // so that errors about the value can quote it.
    auto value = reader.next();
    if (!value) {
        return Error{"value of " + *nameText + ": " + value.error()};
    }
    auto decoded = decodeValue(value->tag, value->content);
    if (!decoded) {
        return Error{"value of " + *nameText + ": " + decoded.error()};
    }
    return SnmpVarBind{std::move(*nameText), value->tag, std::move(*decoded)};
}

Result<std::int64_t> readInteger(Reader& reader, const char* what) {
    auto content = reader.expect(snmptag::Integer, what);
    if (!content) {
        return Error{content.error()};
    }
    // expect() has already put `what` in front of its errors; only those of decodeSigned need it
    // added.
    auto value = decodeSigned(*content);
    if (!value) {
        return Error{std::string(what) + ": " + value.error()};
    }
    return *value;
}

} // namespace

Result<SnmpResponse> decodeResponse(Span datagram) {
    Reader top(datagram);
    auto message = top.expect(snmptag::Sequence, "message");
    if (!message) {
        return Error{message.error()};
    }
    Reader fields(*message);
    SnmpResponse response;
    auto version = readInteger(fields, "version");
    if (!version) {
        return Error{version.error()};
    }
    response.version = *version;
    auto community = fields.expect(snmptag::OctetString, "community");
    if (!community) {
        return Error{community.error()};
    }
    response.community.assign(community->begin(), community->end());
    // Only a Response PDU is accepted, so a datagram holding a GetRequest fails here.
    auto pduContent = fields.expect(snmptag::Response, "response PDU");
    if (!pduContent) {
        return Error{pduContent.error()};
    }
    Reader pdu(*pduContent);
    // The order of both arrays is the order on the wire and must stay in step. The numbers are
    // stored as received; comparing the request id or acting on the error status is left to the
    // caller.
    std::int64_t* const header[] = {&response.requestId, &response.errorStatus, &response.errorIndex};
    const char* const names[] = {"request-id", "error-status", "error-index"};
    for (std::size_t i = 0; i < 3; ++i) {
        auto value = readInteger(pdu, names[i]);
        if (!value) {
            return Error{value.error()};
        }
        *header[i] = *value;
    }
    auto list = pdu.expect(snmptag::Sequence, "variable bindings");
    if (!list) {
        return Error{list.error()};
    }
    Reader bindings(*list);
    // An empty list is valid and gives a response without bindings, whereas one bad binding fails
    // the whole response.
    while (!bindings.atEnd()) {
        auto binding = bindings.expect(snmptag::Sequence, "variable binding");
        if (!binding) {
            return Error{binding.error()};
        }
        auto decoded = decodeVarBind(*binding);
        if (!decoded) {
            return Error{decoded.error()};
        }
        response.bindings.push_back(std::move(*decoded));
    }
    return response;
}

} // namespace kestrune::check
