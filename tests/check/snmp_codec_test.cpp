/*
 * Checks the SNMP message codec and the texts made from values, without any network. Hex text is
 * turned into bytes, decodeResponse splits them into header fields and bindings, and
 * pduValueToString renders a binding as the check reports it. Recorded responses come from fixture
 * files that are loaded once and shared by the tests; single values are wrapped into a complete
 * response by responseWithValue. In the other direction, encodeGetRequest is compared with
 * expected bytes, also in hex.
 */
#include <cmath>
#include <limits>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "check/snmp_ber.h"
#include "check/snmp_value.h"
#include "testing/paths.h"

namespace kestrune::check {
namespace {

// Reads two digits per byte, so "302c" gives 0x30 0x2c. A single digit left at the end is dropped,
// and empty text gives an empty message, which the tests for broken messages use. std::stoi throws
// when a pair does not start with a hex digit.
Bytes fromHex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

std::string toHex(const Bytes& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const auto byte : bytes) {
        // High half first: 0x2b becomes "2b". The leading zero of a small byte is kept, so the
        // offsets used in the tests below are two digits per byte.
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0xF];
    }
    return out;
}

// name -> message bytes, from one of tests/fixtures/snmp/*.tsv.
std::map<std::string, Bytes> loadFixture(const std::string& file) {
    std::map<std::string, Bytes> messages;
    std::istringstream lines(testing::readFile(testing::sourcePath("tests/fixtures/snmp/" + file)));
    std::string line;
    while (std::getline(lines, line)) {
        const auto tab = line.find('\t');
        // Comment lines, blank lines and lines without a tab carry no message.
        if (line.empty() || line[0] == '#' || tab == std::string::npos) {
            continue;
        }
        messages[line.substr(0, tab)] = fromHex(line.substr(tab + 1));
    }
    return messages;
}

// Loaded on first use and kept until the program ends, so tests may hold references into the map.
const std::map<std::string, Bytes>& allFixtures() {
    static const auto all = [] {
        std::map<std::string, Bytes> merged;
        for (const char* file : {"netsnmp-local_responses.tsv", "zeek_responses.tsv", "gosnmp_responses.tsv"}) {
            // merge leaves a name that is already present as it is, so the earlier file would win.
            // A name used in two files would also bring the total below the count checked in the
            // first test.
            merged.merge(loadFixture(file));
        }
        return merged;
    }();
    return all;
}

TEST(SnmpCodec, EveryRealResponseDecodes) {
    // Without the count, a fixture file that came out empty would let the loop pass while testing
    // fewer messages, or none.
    ASSERT_EQ(allFixtures().size(), 33u);
    for (const auto& [name, bytes] : allFixtures()) {
        const auto response = decodeResponse(bytes);
        EXPECT_TRUE(response.ok()) << name << ": " << (response ? "" : response.error());
    }
}

// Expected texts from the net-snmp and tshark decodes of the same bytes.
TEST(SnmpCodec, RealResponsesGiveTheirValueTexts) {
    struct Case {
        const char* message;
        std::size_t index;
        const char* name;
        // A std::string rather than a C string because some values contain zero bytes. The date
        // value is built with an explicit length of 11; read as a C string it would end at its
        // first zero byte.
        std::string text;
    };
    // Empty text and "<nil>" are different answers: an octet string of length zero is a value and
    // gives "", while an object without a value gives "<nil>".
    const Case cases[] = {
        {"system_resp0", 0, ".1.3.6.1.2.1.1.1.0", "Linux fixture-agent 6.1.0-fixture x86_64"},
        {"system_resp0", 1, ".1.3.6.1.2.1.1.2.0", ".1.3.6.1.4.1.8072.3.2.10"},
        {"system_resp0", 2, ".1.3.6.1.2.1.1.3.0", "1222"},
        {"system_resp0", 6, ".1.3.6.1.2.1.1.7.0", "72"},
        {"exceptions_resp0", 1, ".1.3.6.1.2.1.1.99.0", "<nil>"},
        {"exceptions_resp0", 2, ".1.3.6.1.2.1.1.1.1", "<nil>"},
        {"endofmibview_resp0", 0, ".1.3.6.1.4.1.2021.10.1.101.3", "<nil>"},
        {"ifcounters_resp0", 3, ".1.3.6.1.2.1.2.2.1.5.1", "10000000"},
        {"ifcounters_resp0", 4, ".1.3.6.1.2.1.2.2.1.6.1", ""},
        {"ifcounters_resp0", 6, ".1.3.6.1.2.1.2.2.1.10.1", "27148317"},
        {"ifcounters_resp0", 7, ".1.3.6.1.2.1.31.1.1.1.6.1", "27148317"},
        {"ipaddr_resp0", 0, ".1.3.6.1.2.1.4.20.1.1.127.0.0.1", "127.0.0.1"},
        {"ipaddr_resp0", 2, ".1.3.6.1.2.1.4.20.1.3.127.0.0.1", "255.0.0.0"},
        {"opaquefloat_resp0", 3, ".1.3.6.1.4.1.2021.10.1.6.1", "0.64453125"},
        {"opaquefloat_resp0", 4, ".1.3.6.1.4.1.2021.10.1.6.2", "0.47460938"},
        {"opaquefloat_resp0", 5, ".1.3.6.1.4.1.2021.10.1.6.3", "0.3461914"},
        {"hrsystem_resp0", 1, ".1.3.6.1.2.1.25.1.2.0", std::string("\x07\xEA\x0C\x0F\x04\x15\x1C\x00\x2B\x00\x00", 11)},
        {"v1-nosuchname_resp0", 0, ".1.3.6.1.2.1.1.5.0", "<nil>"},
        {"v2getnext_f002_integer", 0, ".1.0.8802.1.1.1.1.1.1.0", "2"},
        {"v2getnext_f006_counter64", 0, ".1.3.6.1.2.1.31.1.1.1.10.1", "2232821312"},
        {"v2getnext_f008_counter64", 0, ".1.3.6.1.2.1.31.1.1.1.6.1", "12606463906"},
        {"walk_f006_sysUpTime_timeticks", 0, ".1.3.6.1.2.1.1.3.0", "35311"},
        {"walk_f112_ifPhysAddress_mac", 0, ".1.3.6.1.2.1.2.2.1.6.2", std::string("\x04\x01\x3a\x00\x00\x01", 6)},
        {"walk_f226_atNetAddress_ipaddress", 0, ".1.3.6.1.2.1.3.1.1.3.2.1.138.68.14.240", "138.68.14.240"},
        {"ciscoResponseBytes", 0, ".1.3.6.1.2.1.1.7.0", "78"},
        {"ciscoResponseBytes", 2, ".1.3.6.1.2.1.2.2.1.5.3", "4294967295"},
        {"ciscoResponseBytes", 3, ".1.3.6.1.2.1.2.2.1.7.2", "<nil>"},
        {"ciscoResponseBytes", 8, ".1.3.6.1.66.1", "<nil>"},
        {"ciscoResponseBytes", 9, ".1.3.6.1.2.1.1.2.0", ".1.3.6.1.4.1.9.1.1166"},
        {"counter64Response", 0, ".1.3.6.1.2.1.31.1.1.1.10.1", "1527943"},
        {"kyoceraResponseBytes", 4, ".1.3.6.1.2.1.43.5.1.1.15.1", "<nil>"},
        {"opaqueFloatResponse", 0, ".1.3.6.1.4.1.6574.4.2.12.1.0", "10"},
        {"opaqueDoubleResponse", 0, ".1.3.6.1.4.1.6574.4.2.12.1.0", "10"},
        {"opaqueResponse", 0, ".1.3.6.1.4.1.34187.74195.2.1.24590", "[65 240 0 0]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.message) + " #" + std::to_string(c.index));
        const auto response = decodeResponse(allFixtures().at(c.message));
        ASSERT_TRUE(response.ok()) << response.error();
        // Checked before indexing, so a response that decodes to fewer bindings fails here instead
        // of being read past its end.
        ASSERT_GT(response->bindings.size(), c.index);
        EXPECT_EQ(response->bindings[c.index].name, c.name);
        EXPECT_EQ(pduValueToString(response->bindings[c.index]), c.text);
    }
}

TEST(SnmpCodec, ResponseHeaderFields) {
    const auto v1 = decodeResponse(allFixtures().at("v1-nosuchname_resp0"));
    ASSERT_TRUE(v1.ok());
    EXPECT_EQ(v1->version, 0);
    EXPECT_EQ(v1->community, "public");
    EXPECT_EQ(v1->requestId, 1449691847);
    // An error reported by the agent is not a decoding failure: the message decodes and the status
    // is kept for the caller. Status 2 is noSuchName, and the index counts bindings from 1.
    EXPECT_EQ(v1->errorStatus, 2);
    EXPECT_EQ(v1->errorIndex, 2);

    const auto empty = decodeResponse(allFixtures().at("emptyErrResponse"));
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->version, 1);
    // A response without bindings is valid and decodes to an empty list.
    EXPECT_TRUE(empty->bindings.empty());
}

TEST(SnmpCodec, GetRequestBytes) {
    // Checked against the layout of RFC 3416 GetRequest-PDU by hand and
    // accepted by snmpd in the check tests.
    const auto one = encodeGetRequest("public", 7, {".1.3.6.1.2.1.1.1.0"});
    ASSERT_TRUE(one.ok());
    // From the outside in: 30 26 wraps 38 bytes, made of version 1, the six-byte community and the
    // request a0 19. Those 25 bytes are the id 7, error status and index 0, and a list with one
    // binding. Its OID starts with 2b, which packs the first two arcs as 1 * 40 + 3 = 43, and 0500
    // is the null value.
    EXPECT_EQ(toHex(*one), "302602010104067075626c6963a019020107020100020100300e300c06082b060102010101000500");

    // The leading dot is optional; ids of every width are minimal two's complement.
    const std::pair<std::int32_t, std::string> ids[] = {
        {0, "020100"}, {127, "02017f"}, {128, "02020080"}, {65535, "020300ffff"}, {2147483647, "02047fffffff"}};
    // The top bit of the first byte is the sign. 127 fits one byte as 7f, but 128 would read as
    // negative when written as 80 and so needs a zero byte in front: 02 02 00 80.
    for (const auto& [id, encoded] : ids) {
        const auto request = encodeGetRequest("c", id, {"1.3.6.1.2.1.1.3.0"});
        ASSERT_TRUE(request.ok());
        // 30 LL 020101 040163 a0 LL, then the id.
        EXPECT_EQ(toHex(*request).substr(20, encoded.size()), encoded) << id;
    }

    // Large arcs, the 2.x form and long-form lengths once the body passes 127 bytes.
    const auto arcs = encodeGetRequest("c", 1, {"2.999.4294967295"});
    ASSERT_TRUE(arcs.ok());
    // The first two arcs are packed as 2 * 40 + 999 = 1079. In groups of seven bits that is 8 and
    // 55, written 88 37, where the high bit marks that more bytes follow. The largest 32-bit arc
    // takes five bytes, 8f ff ff ff 7f.
    EXPECT_NE(toHex(*arcs).find("060788378fffffff7f0500"), std::string::npos) << toHex(*arcs);

    std::vector<std::string> many(20, ".1.3.6.1.2.1.1.1.0");
    const auto longForm = encodeGetRequest("public", 1, many);
    ASSERT_TRUE(longForm.ok());
    // Each binding takes 14 bytes, so twenty take 280. That is more than one length byte can hold,
    // hence 82 with two length bytes after it.
    EXPECT_EQ(toHex(*longForm).substr(0, 4), "3082");
    // The outer length has to account for everything after the four header bytes.
    EXPECT_EQ(longForm->size(), 4u + (std::size_t{(*longForm)[2]} << 8 | (*longForm)[3]));
}

TEST(SnmpCodec, OidTexts) {
    const std::pair<const char*, std::vector<std::uint32_t>> good[] = {
        {"1.3", {1, 3}},
        {".1.3.6.1.2.1.1.1.0", {1, 3, 6, 1, 2, 1, 1, 1, 0}},
        {"0.39", {0, 39}},
        {"2.999", {2, 999}},
        {"1.3.4294967295", {1, 3, 4294967295u}},
    };
    for (const auto& [text, arcs] : good) {
        const auto parsed = parseOid(text);
        ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error();
        EXPECT_EQ(*parsed, arcs) << text;
    }
    // The first arc may be 0, 1 or 2, and below 0 and 1 the second stops at 39, so 3.1 and 1.40
    // are refused while 2.999 is accepted. An arc must fit 32 bits: 4294967295 passes and
    // 4294967296 does not.
    const char* bad[] = {"",     ".",    "1",   ".1",   "1.3.", "1..3",           "..1.3",           "1.3.6.x", " 1.3",
                         "1.3 ", "1.-3", "3.1", "1.40", "0.40", "1.3.4294967296", "1.3.99999999999", "+1.3"};
    for (const char* text : bad) {
        EXPECT_FALSE(parseOid(text).ok()) << '"' << text << '"';
        // The bad text comes second, after a good OID, to show that every entry is examined and
        // that the error names the right one.
        const auto request = encodeGetRequest("public", 1, {"1.3.6", text});
        ASSERT_FALSE(request.ok()) << text;
        EXPECT_EQ(request.error().rfind("invalid OID \"" + std::string(text) + "\": ", 0), 0u) << request.error();
    }
    // Two arcs and 127 more make 129, one above the 128 that SNMP allows.
    std::string tooLong = "1.3";
    for (int i = 0; i < 127; ++i) {
        tooLong += ".1";
    }
    EXPECT_FALSE(parseOid(tooLong).ok());
}

// A response carrying one binding whose value TLV is `value` (hex).
Bytes responseWithValue(const std::string& value) {
    // Tag 06, length 6, then the arcs of .1.3.6.1.2.1.1. The value follows directly, since a
    // binding is just a name and a value in sequence.
    const std::string binding = "0606"
                                "2b0601020101" +
                                value;
    auto tlv = [](const std::string& tag, const std::string& content) {
        const std::size_t length = content.size() / 2;
        std::string out = tag;
        // Lengths below 128 take one byte. Longer ones are written as 82 and two bytes, so 300
        // becomes 82 01 2c; content of up to 65535 bytes can be wrapped this way.
        if (length < 0x80) {
            out += toHex(Bytes{static_cast<std::uint8_t>(length)});
        } else {
            out += "82" + toHex(Bytes{static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
        }
        return out + content;
    };
    // Request id 1, error status 0 and error index 0, then the list with its one binding. The
    // message is built from the inside out because each length depends on the finished content.
    const std::string pdu = "020101020100020100" + tlv("30", tlv("30", binding));
    return fromHex(tlv("30", "020101"
                             "0406"
                             "7075626c6963" +
                                 tlv("a2", pdu)));
}

TEST(SnmpCodec, ValueTypesAndTheirTexts) {
    struct Case {
        const char* value;
        std::string text;
    };
    // Some of these need working out. Bytes 88 37 are 1079, and taking off 2 * 40 leaves the arc
    // 999. IPv6 text shortens the longest run of zero groups, the first one when two are equal,
    // and writes a lone zero group as 0. Inside an Opaque, 9f78 04 announces a float and 9f79 08 a
    // double; with any other length the content is not taken for a number and is listed as decimal
    // bytes.
    const Case cases[] = {
        // INTEGER of every minimal length, and tolerated redundant sign bytes.
        {"020100", "0"},
        {"020180", "-128"},
        {"02020080", "128"},
        {"0203ff7fff", "-32769"},
        {"02047fffffff", "2147483647"},
        {"020480000000", "-2147483648"},
        {"02087fffffffffffffff", "9223372036854775807"},
        {"02088000000000000000", "-9223372036854775808"},
        {"020400000005", "5"},
        {"0209ff8000000000000000", "-9223372036854775808"},
        // Unsigned types, with and without the leading zero byte.
        {"41050100000000", "4294967296"},
        {"4104ffffffff", "4294967295"},
        {"420500ffffffff", "4294967295"},
        {"430100", "0"},
        {"460900ffffffffffffffff", "18446744073709551615"},
        {"4608ffffffffffffffff", "18446744073709551615"},
        {"4704ffffffff", "4294967295"},
        // Octet strings are passed on byte for byte.
        {"0400", ""},
        {"0403c3a9ff", "\xc3\xa9\xff"},
        // Object identifiers; the first byte 0x78 packs 2.40.
        {"06062b0601020101", ".1.3.6.1.2.1.1"},
        {"0603780102", ".2.40.1.2"},
        {"060388370a", ".2.999.10"},
        {"06020000", ".0.0.0"},
        // IpAddress of 4, 16 and 0 bytes, and a length that is no address.
        {"4004c0000201", "192.0.2.1"},
        {"401020010db8000000000000000000000001", "2001:db8::1"},
        {"401000000000000000000000000000000000", "::"},
        {"401000000000000000000000ffffc0000201", "::ffff:192.0.2.1"},
        {"401020010db8000000010000000000000001", "2001:db8:0:1::1"},
        {"401020010db8000000000001000000000001", "2001:db8::1:0:0:1"},
        {"401020010db8000100010001000100010001", "2001:db8:1:1:1:1:1:1"},
        {"40100001000000000000000000000000ffff", "1::ffff"},
        {"4000", "<nil>"},
        {"400501020304ff", "<nil>"},
        // Opaque: float, double, anything else as its bytes.
        {"44079f78043dcccccd", "0.1"},
        {"440b9f79083ee4f8b588e368f1", "1e-05"},
        {"440b9f79084132d68700000000", "1.234567e+06"},
        {"440b9f7908c0091eb851eb851f", "-3.14"},
        {"4400", "[]"},
        {"4403010203", "[1 2 3]"},
        {"44069f78033dcccc", "[159 120 3 61 204 204]"},
        // No value.
        {"0500", "<nil>"},
        {"8000", "<nil>"},
        {"8100", "<nil>"},
        {"8200", "<nil>"},
        {"450100", "<nil>"},
        {"9f1f0100", "<nil>"},
    };
    for (const auto& c : cases) {
        const auto response = decodeResponse(responseWithValue(c.value));
        // Types without a text of their own must still decode. Failing on them would lose the
        // other values of the same response.
        ASSERT_TRUE(response.ok()) << c.value << ": " << response.error();
        ASSERT_EQ(response->bindings.size(), 1u);
        EXPECT_EQ(pduValueToString(response->bindings[0]), c.text) << c.value;
    }
}

// The text has the fewest digits that read back as the same number, so 0.1 + 0.2 needs all
// seventeen. Exponent form starts below 1e-4 and at 1e6: 999999 stays plain while 1e6 becomes
// "1e+06", with at least two exponent digits.
TEST(SnmpCodec, FloatTexts) {
    const std::pair<double, const char*> doubles[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {1.0, "1"},
        {-2.5, "-2.5"},
        {0.0001, "0.0001"},
        {0.00001234, "1.234e-05"},
        {123456.0, "123456"},
        {999999.0, "999999"},
        {1e6, "1e+06"},
        {1e21, "1e+21"},
        {1e100, "1e+100"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {0.1 + 0.2, "0.30000000000000004"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::nan(""), "NaN"},
    };
    for (const auto& [value, text] : doubles) {
        EXPECT_EQ(shortestFloatText(value), text) << text;
    }
    // Floats have to be shortened as floats. Widened to double first, 0.1f would come out as
    // 0.10000000149011612.
    const std::pair<float, const char*> floats[] = {
        {0.1f, "0.1"},     {16777216.0f, "1.6777216e+07"}, {3.4028235e38f, "3.4028235e+38"},
        {1e-45f, "1e-45"}, {0.64453125f, "0.64453125"},
    };
    for (const auto& [value, text] : floats) {
        EXPECT_EQ(shortestFloatText(value), text) << text;
    }
}

TEST(SnmpCodec, BrokenMessagesFailCleanly) {
    const char* broken[] = {
        "",
        "30",
        "3080",                       // indefinite length
        "3085000000000a",             // length of five bytes
        "3081",                       // truncated length
        "3005020101",                 // element longer than the message
        "02010130",                   // not a sequence
        "300b020101040170a003020101", // GetRequest where a Response belongs
        "3003020100",                 // community missing
        "300b0209010000000000000000", // version too large
    };
    for (const char* hex : broken) {
        EXPECT_FALSE(decodeResponse(fromHex(hex)).ok()) << hex;
    }
    // Each is wrapped in an otherwise valid message, so the refusal comes from the value itself.
    // Nine INTEGER bytes starting with 01 are a number too large for 64 bits, whereas the accepted
    // nine-byte case above starts with a redundant ff. The last OID packs ten groups of seven
    // bits, 70 in all.
    const char* badValues[] = {
        "0200",                       // empty INTEGER
        "0209010000000000000000",     // INTEGER beyond 64 bits
        "460a010000000000000000ff",   // Counter64 beyond 64 bits
        "4100",                       // empty counter
        "0600",                       // empty OID
        "06022b86",                   // OID ending inside a sub-identifier
        "060b2bffffffffffffffffff7f", // sub-identifier beyond 64 bits
    };
    for (const char* value : badValues) {
        EXPECT_FALSE(decodeResponse(responseWithValue(value)).ok()) << value;
    }
    // Every prefix of a real response is refused, never read past.
    const Bytes& whole = allFixtures().at("ciscoResponseBytes");
    // Stops one byte short of the full message, which does decode. The outer length announces the
    // complete size, so every cut is noticeable.
    for (std::size_t length = 0; length < whole.size(); ++length) {
        EXPECT_FALSE(decodeResponse(std::span(whole).first(length)).ok()) << length;
    }
}

TEST(SnmpCodec, LongFormLengthsAreRead) {
    // 0x82 two-byte lengths at every level, including a non-minimal one.
    const auto response = decodeResponse(responseWithValue("04820003616263"));
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(pduValueToString(response->bindings[0]), "abc");

    std::string big(300, 'x');
    // Joined, this is 04 82 01 2c: an octet string of 0x12c = 300 bytes. With that much content
    // every enclosing element passes 127 bytes as well, so responseWithValue uses the long form at
    // each level.
    std::string hex = "04820" + std::string("12c");
    for (char c : big) {
        hex += toHex(Bytes{static_cast<std::uint8_t>(c)});
    }
    const auto large = decodeResponse(responseWithValue(hex));
    ASSERT_TRUE(large.ok()) << large.error();
    EXPECT_EQ(pduValueToString(large->bindings[0]), big);
}

} // namespace
} // namespace kestrune::check
