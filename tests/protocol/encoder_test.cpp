// Golden bytes for the wire encoder.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/codec.h"
#include "protocol/timestamp.h"

namespace kestrune::protocol {
namespace {

// Turns a message into its wire text for comparison. A failed encode records a test failure with
// the encoder's error and yields an empty string, so the caller's comparison against a non-empty
// frame fails too and the value of a failed result is never read.
std::string encoded(const AgentToServerMessage& message) {
    base::Result<std::string> result = encodeMessage(message);
    // EXPECT rather than ASSERT, because a fatal gtest assertion returns without a value and so
    // cannot be used in a function that returns a string. The error text is read only when the
    // check fails.
    EXPECT_TRUE(result.ok()) << result.error();
    return result.ok() ? result.value() : std::string();
}

// A "results" message whose one result carries detail as its map.
AgentToServerMessage resultWithDetail(Json detail) {
    // The fields set here are the ones spelled out in kResultPrefix, so the two have to change
    // together. Latency and error stay at their defaults, which keeps their keys out of the frame
    // and lets the detail follow directly after the status.
    CheckResultPayload result;
    result.TargetID = "t";
    result.AssignmentID = "a";
    result.Ts = "2026-01-02T03:04:05Z";
    result.Status = kStatusOK;
    result.Detail = std::move(detail);
    return ResultsMessage({result});
}

// The frame resultWithDetail produces, cut off right after the status and still open. Tests append
// what should follow: "}]}" closes the result, the list and the message, while a leading comma
// adds another member first.
const std::string kResultPrefix =
    R"({"type":"results","results":[{"targetId":"t","assignmentId":"a","ts":"2026-01-02T03:04:05Z","status":"ok")";

// Cuts the detail map out of a whole frame, so that map tests compare only the part they care
// about. A null or empty detail writes no "detail" key and would therefore end up in the failure
// branch; tests for those compare the full frame instead.
std::string encodedDetail(Json detail) {
    const std::string text = encoded(resultWithDetail(std::move(detail)));
    const std::string head = kResultPrefix + R"(,"detail":)";
    const std::string tail = "}]}";
    // rfind with position 0 can match only at the very start, which makes it a prefix test. The
    // size test keeps head and tail from overlapping, since otherwise the unsigned length computed
    // for substr below could wrap around.
    if (text.rfind(head, 0) != 0 || text.size() < head.size() + tail.size() ||
        text.compare(text.size() - tail.size(), tail.size(), tail) != 0) {
        // The failure is not fatal, and the whole frame goes back to the caller, so its own
        // comparison also shows what was written.
        ADD_FAILURE() << "unexpected frame: " << text;
        return text;
    }
    // For a detail of {"v":1.5} the frame is the prefix, then ,"detail":{"v":1.5} and then }]}.
    // Dropping head and tail leaves {"v":1.5}.
    return text.substr(head.size(), text.size() - head.size() - tail.size());
}

// ---------------------------------------------------------------- floats

struct FloatCase {
    // Passed as a double, so a literal with no exact double is already rounded before the encoder
    // sees it.
    double value;
    // The expected digits without the surrounding map. It also labels the case in listings through
    // PrintTo.
    const char* text;
};

// Names the case in test listings (the default would print raw bytes).
void PrintTo(const FloatCase& c, std::ostream* os) { *os << c.text; }

// Holds no state; it only ties the parameter type to the test body and the value list.
class FloatInMap : public ::testing::TestWithParam<FloatCase> {};

// Sends the number through a detail map with the single key v, so the expected text is {"v":
// followed by the digits and a closing brace.
TEST_P(FloatInMap, ShortestRoundTripInGoForm) {
    const FloatCase& c = GetParam();
    EXPECT_EQ(encodedDetail(Json{{"v", c.value}}), std::string(R"({"v":)") + c.text + "}");
}

// The table sits on both sides of the switch to exponents: 1e20 and 999999999999999900000 are
// plain, 1e21 is not; 1e-6 is plain, 9.99e-7 is not. Exponents carry a plus sign when positive and
// no padding zero, as in 1e-7. Whole values lose the fraction (100.0 gives 100) and negative zero
// keeps its sign. 9007199254740993 is 2^53 + 1, which no double holds, so it arrives as ...992.
// 0.1 + 0.2 needs all 17 digits to read back as the same double. 5e-324 and
// 1.7976931348623157e+308 are the smallest and largest positive doubles.
INSTANTIATE_TEST_SUITE_P(
    Encoder, FloatInMap,
    ::testing::Values(FloatCase{1e21, "1e+21"}, FloatCase{1e22, "1e+22"}, FloatCase{1.5e22, "1.5e+22"},
                      FloatCase{123456789e15, "1.23456789e+23"}, FloatCase{12345.0e16, "123450000000000000000"},
                      FloatCase{9007199254740993.0, "9007199254740992"}, FloatCase{1.5, "1.5"},
                      FloatCase{0.000001234, "0.000001234"}, FloatCase{123.456e-10, "1.23456e-8"}, FloatCase{1e-7, "1e-7"}, FloatCase{0.1, "0.1"},
                      FloatCase{100.0, "100"}, FloatCase{1e20, "100000000000000000000"},
                      FloatCase{0.0, "0"}, FloatCase{-0.0, "-0"}, FloatCase{1e-6, "0.000001"},
                      FloatCase{9.99e-7, "9.99e-7"}, FloatCase{-1e21, "-1e+21"},
                      FloatCase{999999999999999900000.0, "999999999999999900000"},
                      FloatCase{1.5e300, "1.5e+300"}, FloatCase{1e-100, "1e-100"},
                      FloatCase{5e-324, "5e-324"},
                      FloatCase{1.7976931348623157e308, "1.7976931348623157e+308"},
                      FloatCase{0.1 + 0.2, "0.30000000000000004"}, FloatCase{-2.5, "-2.5"},
                      FloatCase{8080.0, "8080"}, FloatCase{123456.789, "123456.789"},
                      FloatCase{1.2345678901234567e-5, "0.000012345678901234568"},
                      FloatCase{2.0 / 3.0, "0.6666666666666666"}));

// Integers must not pass through a double on the way out: 18446744073709551615 would round to
// 18446744073709551616. Both 64-bit extremes are used because the lowest signed and the highest
// unsigned value do not fit one common integer type.
TEST(Encoder, IntegersInMapsStayIntegers) {
    Json detail = Json::object();
    detail["i"] = std::numeric_limits<std::int64_t>::min();
    detail["u"] = std::numeric_limits<std::uint64_t>::max();
    detail["z"] = 0;
    detail["n"] = -42;
    EXPECT_EQ(encodedDetail(detail), R"({"i":-9223372036854775808,"n":-42,"u":18446744073709551615,"z":0})");
}

// JSON has no notation for NaN or infinity, so the encoder has to refuse the whole message instead
// of writing a substitute. The test calls encodeMessage directly because encoded() would count the
// expected error as a failure.
TEST(Encoder, NonFiniteFloatMakesTheMessageUnencodable) {
    const double values[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()};
    for (const double value : values) {
        EXPECT_FALSE(encodeMessage(resultWithDetail(Json{{"v", value}})).ok()) << value;
        // The bad value sits in an array inside two objects, behind a valid element. The error has
        // to travel up from that depth even though part of the map could already be written.
        EXPECT_FALSE(encodeMessage(resultWithDetail(Json{{"a", {{"deep", Json::array({1, value})}}}})).ok())
            << "nested " << value;
    }
}

// Inside a map, null and empty containers are real values and stay, unlike an empty detail map
// itself, whose key is left out. The members are set in a different order from the expected one,
// since output is sorted by key.
TEST(Encoder, MapValuesOfEveryKind) {
    Json detail = Json::object();
    detail["null"] = nullptr;
    detail["t"] = true;
    detail["f"] = false;
    detail["s"] = "x<y";
    detail["list"] = Json::array({1, 2.5, "a", nullptr, Json::array(), Json::object()});
    // Given with z before a and expected with a first: sorting applies to nested objects as well
    // as to the top level.
    detail["obj"] = Json{{"z", 1}, {"a", Json{{"k", "v"}}}};
    EXPECT_EQ(encodedDetail(detail),
              R"({"f":false,"list":[1,2.5,"a",null,[],{}],"null":null,"obj":{"a":{"k":"v"},"z":1},)"
              R"("s":"x\u003cy","t":true})");
}

TEST(Encoder, MapKeysSortedInByteOrderAndEscaped) {
    Json detail = Json::object();
    for (const char* key : {"b", "a", "B", "\xC3\xA9", "aa", "_", "1", "a<", "\xE2\x80\xA8", "~"}) {
        detail[key] = 0;
    }
    EXPECT_EQ(encodedDetail(detail),
              R"({"1":0,"B":0,"_":0,"a":0,"a\u003c":0,"aa":0,"b":0,"~":0,"é":0,"\u2028":0})");
}

// ---------------------------------------------------------------- strings

struct StringCase {
    // Becomes part of the gtest test name, so it has to be unique within the suite and consist of
    // letters, digits and underscores.
    const char* name;
    // A std::string and not a C string, since one case contains a zero byte.
    std::string raw;
    std::string text; // as written, without the quotes
};

// Names the case in test listings (the default would print raw bytes).
void PrintTo(const StringCase& c, std::ostream* os) { *os << c.name; }

// Stateless, like FloatInMap; the cases come from the instantiation below.
class StringEscaping : public ::testing::TestWithParam<StringCase> {};

// The message type carries the string because it is written even when empty, so the Empty case
// still yields {"type":""}. Other top-level strings, such as the hostname, would vanish along with
// their key.
TEST_P(StringEscaping, Rule4) {
    const StringCase& c = GetParam();
    AgentToServerMessage message;
    message.Type = c.raw;
    EXPECT_EQ(encoded(message), R"({"type":")" + c.text + "\"}");
}

INSTANTIATE_TEST_SUITE_P(
    Encoder, StringEscaping,
    ::testing::Values(
        StringCase{"Plain", "heartbeat", "heartbeat"}, StringCase{"Empty", "", ""},
        StringCase{"QuoteAndBackslash", "a\"b\\c", R"(a\"b\\c)"},
        StringCase{"ShortControlEscapes", "\b\f\n\r\t", R"(\b\f\n\r\t)"},
        StringCase{"OtherControls", std::string("\x00\x01\x1f\x0b", 4), R"(\u0000\u0001\u001f\u000b)"},
        StringCase{"HtmlCharacters", "<a href=x>&amp;</a>", R"(\u003ca href=x\u003e\u0026amp;\u003c/a\u003e)"},
        StringCase{"LineAndParagraphSeparators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", R"(a\u2028b\u2029)"},
        StringCase{"DeleteAndSlashAsTheyAre", "\x7f/", "\x7f/"},
        StringCase{"ValidMultibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD",
                   "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD"},
        StringCase{"NeighboursOfSeparators", "\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},
        StringCase{"LoneContinuationByte", "a\x80z", R"(a\ufffdz)"},
        StringCase{"TruncatedSequenceEachByte", "\xE2\x82z", R"(\ufffd\ufffdz)"},
        StringCase{"TruncatedAtEnd", "z\xF0\x9F\x98", R"(z\ufffd\ufffd\ufffd)"},
        StringCase{"Overlong", "\xC0\x80\xE0\x80\xAF", R"(\ufffd\ufffd\ufffd\ufffd\ufffd)"},
        StringCase{"EncodedSurrogate", "\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},
        StringCase{"AboveUnicode", "\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
        StringCase{"InvalidLeadBytes", "\xF5\xFF\xFE", R"(\ufffd\ufffd\ufffd)"},
        StringCase{"InvalidByteBeforeQuote", "\xC3\"", R"(\ufffd\")"}),
    [](const ::testing::TestParamInfo<StringCase>& param) { return std::string(param.param.name); });

// The escaping of < and > applies to plain struct fields as well as to map contents. With no
// latency set, the error follows the status directly.
TEST(Encoder, ErrorTextWithLessThanIsEscaped) {
    CheckResultPayload result;
    result.TargetID = "t";
    result.AssignmentID = "a";
    result.Ts = "2026-01-02T03:04:05Z";
    result.Status = kStatusDown;
    result.Error = "status 500 <html>";
    EXPECT_EQ(encoded(ResultsMessage({result})),
              R"({"type":"results","results":[{"targetId":"t","assignmentId":"a","ts":"2026-01-02T03:04:05Z",)"
              R"("status":"down","error":"status 500 \u003chtml\u003e"}]})");
}

// ---------------------------------------------------------------- messages

TEST(Encoder, HeartbeatIsTypeThenTs) {
    // Only the type and the time are set, so the exact comparison also proves that no other member
    // leaks into a heartbeat.
    AgentToServerMessage heartbeat;
    heartbeat.Type = "heartbeat";
    // A default time_point is the clock's epoch, here 1970-01-01, so the added seconds are Unix
    // time. 1798000000 lies 761600 seconds, or 8 days 19:33:20, before the start of 2027, which
    // gives 2026-12-23T04:26:40Z.
    heartbeat.Ts = formatTimestamp(std::chrono::system_clock::time_point{} + std::chrono::seconds(1798000000));
    EXPECT_EQ(encoded(heartbeat), R"({"type":"heartbeat","ts":"2026-12-23T04:26:40Z"})");
}

// A null Json and an empty object count as the same thing: neither writes a "detail" key.
TEST(Encoder, ResultWithoutLatencyErrorOrDetail) {
    EXPECT_EQ(encoded(resultWithDetail(Json())), kResultPrefix + "}]}");
    EXPECT_EQ(encoded(resultWithDetail(Json::object())), kResultPrefix + "}]}") << "empty detail map";
}

// The latency, error and status are assigned in a different order from the one expected, so the
// frame order comes from the encoder. kResultPrefix cannot be used here because it has the ok
// status built in.
TEST(Encoder, ResultWithEverything) {
    AgentToServerMessage message = resultWithDetail(Json{{"code", 200}, {"ms", 12.5}});
    message.Results[0].LatencyMs = 12;
    message.Results[0].Error = "slow";
    message.Results[0].Status = kStatusDegraded;
    EXPECT_EQ(encoded(message),
              R"({"type":"results","results":[{"targetId":"t","assignmentId":"a","ts":"2026-01-02T03:04:05Z",)"
              R"("status":"degraded","latencyMs":12,"error":"slow","detail":{"code":200,"ms":12.5}}]})");
}

// Target, assignment, time and status are written even when empty, while latency, error and detail
// disappear in the same default result.
TEST(Encoder, ResultAlwaysWritesItsIdentifiersEvenEmpty) {
    EXPECT_EQ(encoded(ResultsMessage({CheckResultPayload{}})),
              R"({"type":"results","results":[{"targetId":"","assignmentId":"","ts":"","status":""}]})");
}

// Presence decides here, not emptiness. An unset hostname or latency is written as null, whereas
// unset ARP members are left out altogether. Once set, even "", 0 and false are written.
TEST(Encoder, NetworkScanEntries) {
    NetworkScanEntry silent;
    silent.IP = "192.0.2.1";
    NetworkScanEntry named;
    named.IP = "192.0.2.2";
    named.Hostname = "nas.lan";
    // A latency of zero is a set value and is written as 0. In a check result, by contrast, a
    // latency of zero drops the key.
    named.LatencyMs = 0;
    NetworkScanEntry arp;
    arp.IP = "192.0.2.3";
    arp.Hostname = "";
    arp.LatencyMs = 3;
    arp.ArpState = "";
    arp.ArpStale = false;
    EXPECT_EQ(encoded(NetworkScanMessage("2026-01-02T03:04:05Z", {silent, named, arp})),
              R"({"type":"network_scan","at":"2026-01-02T03:04:05Z","entries":[)"
              R"({"ip":"192.0.2.1","hostname":null,"latencyMs":null},)"
              R"({"ip":"192.0.2.2","hostname":"nas.lan","latencyMs":0},)"
              R"({"ip":"192.0.2.3","hostname":"","latencyMs":3,"arpState":"","arpStale":false}]})");
}

// An empty list drops the "entries" key instead of writing [], while the time remains.
TEST(Encoder, EmptyNetworkScanHasNoEntriesKey) {
    EXPECT_EQ(encoded(NetworkScanMessage("2026-01-02T03:04:05Z", {})),
              R"({"type":"network_scan","at":"2026-01-02T03:04:05Z"})");
}

// What a default SystemReport encodes to. Numbers, plain strings and nested objects stay even when
// empty, the four lists at the end are null when unset, and optional members are missing.
// reportWith and reportReplacing edit this text, so a change in its spelling or order affects the
// cases built from it.
const std::string kEmptyReport =
    R"({"protocolVer":"","computerName":"","uptime":0,"os":{"name":"","version":"","arch":""},)"
    R"("cpu":{"model":"","cores":0,"threads":0},"ram":{"totalMib":0},"motherboard":{},)"
    R"("disks":null,"adapters":null,"applications":null,"services":null})";

// Sets nothing but the type and the report, so the expected frame is just those two members.
AgentToServerMessage reportMessage(SystemReport report) {
    AgentToServerMessage message;
    message.Type = "system_info_report";
    message.SystemReport = std::move(report);
    return message;
}

// A report that is present but blank is still written in full; whether the optional holds a value
// decides, not what is inside it.
TEST(Encoder, SystemInfoReportWithNothingCollected) {
    EXPECT_EQ(encoded(reportMessage(SystemReport{})), R"({"type":"system_info_report","systemReport":)" +
                                                          kEmptyReport + "}");
}

// The empty address argument removes the "ipv4" key, but a missing disk is written as "disk":null.
// The external and local addresses of the report belong between "uptime" and "os".
TEST(Encoder, HelloWithUnknownDiskAndNoLanAddress) {
    AgentHelloRuntime runtime;
    runtime.Platform = "windows";
    runtime.Arch = "amd64";
    runtime.Release = "10.0.19045";
    runtime.MemTotalMiB = 16384;
    SystemReport report;
    // The expected frame spells the version out as 0.3.0 in two places, so changing
    // kProtocolVersion means updating that text as well.
    report.ProtocolVer = kProtocolVersion;
    report.ComputerName = "PC-1";
    report.ExternalIP = "203.0.113.9";
    report.LocalIPv4s = {"10.0.0.5"};
    EXPECT_EQ(encoded(HelloMessage(kProtocolVersion, "PC-1", "", runtime, report)),
              R"({"type":"hello","version":"0.3.0","hostname":"PC-1","runtime":{"platform":"windows",)"
              R"("arch":"amd64","release":"10.0.19045","memTotalMib":16384,"disk":null},"systemReport":)"
              R"({"protocolVer":"0.3.0","computerName":"PC-1","uptime":0,"externalIp":"203.0.113.9",)"
              R"("localIpv4s":["10.0.0.5"],"os":{"name":"","version":"","arch":""},)"
              R"("cpu":{"model":"","cores":0,"threads":0},"ram":{"totalMib":0},"motherboard":{},)"
              R"("disks":null,"adapters":null,"applications":null,"services":null}})");
}

// The counterpart of the previous test: the address appears between hostname and runtime, the disk
// becomes an object, and passing nullopt removes "systemReport" completely.
TEST(Encoder, HelloWithDiskAndAddress) {
    AgentHelloRuntime runtime;
    runtime.Platform = "linux";
    runtime.Arch = "amd64";
    runtime.Release = "6.1";
    runtime.MemTotalMiB = 2048;
    // Filled by position as path, total and free. The single backslash in the path comes out
    // doubled in the JSON.
    runtime.Disk = AgentHelloDisk{"C:\\", 512000, 12345};
    EXPECT_EQ(encoded(HelloMessage("0.3.0", "h", "192.0.2.7", runtime, std::nullopt)),
              R"({"type":"hello","version":"0.3.0","hostname":"h","ipv4":"192.0.2.7","runtime":)"
              R"({"platform":"linux","arch":"amd64","release":"6.1","memTotalMib":2048,)"
              R"("disk":{"path":"C:\\","totalMib":512000,"freeMib":12345}}})");
}

// Fills the members of the report so that the full key order is pinned down. Many structs are
// initialised by position, so reordering their members shifts values to other keys and fails here,
// or stops compiling. Where a list gets a second, nearly empty element, that element shows which
// keys survive without a value.
TEST(Encoder, FullSystemReportInMemberOrder) {
    SystemReport r;
    r.ProtocolVer = "0.3.0";
    r.ComputerName = "PC";
    r.Domain = "corp";
    r.Workgroup = "WG";
    r.UserName = "bob";
    // The highest 64-bit value, 2^64 - 1, would come out wrong if the encoder handled uptime as
    // signed or as a double.
    r.Uptime = std::numeric_limits<std::uint64_t>::max();
    r.ExternalIP = "203.0.113.1";
    r.LocalIPv4s = {"10.0.0.1", "10.0.0.2"};
    r.OS = {"Windows 10 Pro", "10.0.19045", "64-bit", "2024-01-01", "C:\\Windows", "00330-1", "AAAAA-BBBBB"};
    r.CPU = {"Ryzen", 8, 16};
    r.RAM.TotalMib = 32768;
    r.RAM.AvailableMib = 1000;
    // The second module is left at its defaults and must appear as {}: its members are all
    // optional, but the element itself keeps its place in the list.
    r.RAM.Modules = {{"Kingston", "KF", 16384, 3200, "DDR4", "DIMM0"}, {}};
    r.Motherboard = {"ASUS", "B550"};
    // Video memory of 0 drops "vramMib", so the second card is written with its name alone.
    r.Graphics = {{"GTX", 8192}, {"Basic", 0}};
    r.SoundCards = {"Realtek"};
    r.Disks = std::vector<SystemReportDisk>{{"C:\\", "NTFS", 100, 50}};
    r.PhysicalDisks = {{"PhysicalDrive0", "Samsung", 500, "SSD", "NVMe", "S1"}, {}};
    SystemReportAdapter adapter;
    adapter.Name = "eth0";
    adapter.InterfaceDescription = "Intel";
    adapter.ConnectionName = "Ethernet";
    adapter.Iface = "{GUID}";
    adapter.Speed = 1000000000;
    adapter.MAC = "00:11:22:33:44:55";
    adapter.DHCPEnabled = true;
    adapter.Gateway = std::vector<std::string>{"10.0.0.254"};
    adapter.Address = std::vector<SystemReportNetAddr>{{"10.0.0.1", "255.255.255.0"}};
    adapter.Physical = true;
    // An empty list that has been set gives "dns":[], while the untouched adapter below gives
    // "dns":null.
    adapter.DNS = std::vector<std::string>{};
    // Left at its defaults to show which adapter keys are always written. Only
    // "interfaceDescription" goes missing; the lists become null, and the numbers, flags and
    // remaining strings stay.
    SystemReportAdapter bare;
    r.Adapters = std::vector<SystemReportAdapter>{adapter, bare};
    // The second entry has only a name. Its empty version, publisher and install date are still
    // written, and just the install location is dropped.
    r.Applications = std::vector<SystemReportApp>{{"App", "1.0", "Pub", "20240101", "C:\\App"}, {"B", "", "", "", ""}};
    // For the second service the empty display name, status and startup type stay, while
    // "binaryPath" and "startName" are left out.
    r.Services = std::vector<SystemReportSvc>{{"svc", "Service", "running", "auto", "C:\\svc.exe", "LocalSystem"},
                                              {"s2", "", "", "", "", ""}};
    EXPECT_EQ(
        encoded(reportMessage(r)),
        R"({"type":"system_info_report","systemReport":{"protocolVer":"0.3.0","computerName":"PC",)"
        R"("domain":"corp","workgroup":"WG","userName":"bob","uptime":18446744073709551615,)"
        R"("externalIp":"203.0.113.1","localIpv4s":["10.0.0.1","10.0.0.2"],)"
        R"("os":{"name":"Windows 10 Pro","version":"10.0.19045","arch":"64-bit","installDate":"2024-01-01",)"
        R"("root":"C:\\Windows","productId":"00330-1","key":"AAAAA-BBBBB"},)"
        R"("cpu":{"model":"Ryzen","cores":8,"threads":16},)"
        R"("ram":{"totalMib":32768,"availableMib":1000,"modules":[{"manufacturer":"Kingston","model":"KF",)"
        R"("capacityMib":16384,"speedMHz":3200,"type":"DDR4","slot":"DIMM0"},{}]},)"
        R"("motherboard":{"manufacturer":"ASUS","model":"B550"},)"
        R"("graphics":[{"name":"GTX","vramMib":8192},{"name":"Basic"}],"soundCards":["Realtek"],)"
        R"("disks":[{"path":"C:\\","fs":"NTFS","total":100,"free":50}],)"
        R"("physicalDisks":[{"name":"PhysicalDrive0","model":"Samsung","size":500,"mediaType":"SSD",)"
        R"("interface":"NVMe","serial":"S1"},{}],)"
        R"("adapters":[{"name":"eth0","interfaceDescription":"Intel","connectionName":"Ethernet",)"
        R"("iface":"{GUID}","speed":1000000000,"mac":"00:11:22:33:44:55","dhcpEnabled":true,)"
        R"("gateway":["10.0.0.254"],"address":[{"ip":"10.0.0.1","mask":"255.255.255.0"}],"physical":true,)"
        R"("dns":[]},{"name":"","connectionName":"","iface":"","speed":0,"mac":"","dhcpEnabled":false,)"
        R"("gateway":null,"address":null,"physical":false,"dns":null}],)"
        R"("applications":[{"name":"App","version":"1.0","publisher":"Pub","installDate":"20240101",)"
        R"("installLocation":"C:\\App"},{"name":"B","version":"","publisher":"","installDate":""}],)"
        R"("services":[{"name":"svc","displayName":"Service","status":"running","startupType":"auto",)"
        R"("binaryPath":"C:\\svc.exe","startName":"LocalSystem"},)"
        R"({"name":"s2","displayName":"","status":"","startupType":""}]}})");
}

// ------------------------------------------------ omit when empty, both ways

struct OmitCase {
    // Used as the test name suffix, so the same limits apply as for StringCase.
    const char* name;
    // Changes a message that has nothing but its type set to "x". Most cases touch a single field,
    // so a difference in the frame points to that field.
    std::function<void(AgentToServerMessage&)> fill;
    std::string expected; // the whole frame after fill
};

// Names the case in test listings (the default would print raw bytes).
void PrintTo(const OmitCase& c, std::ostream* os) { *os << c.name; }

// Stateless; each parameter brings its own setup through fill.
class OmitWhenEmpty : public ::testing::TestWithParam<OmitCase> {};

// The frame for a message with only its type. Cases that set a list to empty expect exactly this.
const std::string kBare = R"({"type":"x"})";

// Wraps report JSON in the same "x" frame the test body produces; report must already be a
// complete object.
std::string withReport(const std::string& report) {
    return R"({"type":"x","systemReport":)" + report + "}";
}

// kEmptyReport with one member inserted before the member named before.
std::string reportWith(const std::string& member, const std::string& before) {
    // Searching for the name with its quotes and colon matches a key and not part of another word.
    // With "domain":"d" before "uptime", the text becomes
    // ..."computerName":"","domain":"d","uptime":0... The first match is used, so before has to be
    // a top-level key whose name does not occur earlier in a nested object. An unknown name makes
    // insert throw out_of_range.
    std::string report = kEmptyReport;
    const std::size_t at = report.find("\"" + before + "\":");
    report.insert(at, member + ",");
    return withReport(report);
}

// kEmptyReport with one nested object replaced.
std::string reportReplacing(const std::string& from, const std::string& to) {
    // Only the first match is replaced, and from has to occur letter for letter in kEmptyReport;
    // otherwise find returns npos and replace throws out_of_range. With kRAM as from, only the
    // "ram" member changes and the rest of the report stays as it was.
    std::string report = kEmptyReport;
    report.replace(report.find(from), from.size(), to);
    return withReport(report);
}

// Creates the report on first use and returns the same one afterwards, so a fill function can call
// it repeatedly without losing earlier changes. The reference points into the message and is valid
// only while its SystemReport stays in place.
SystemReport& report(AgentToServerMessage& m) {
    if (!m.SystemReport) {
        m.SystemReport.emplace();
    }
    return *m.SystemReport;
}

// The type is set before fill runs. Comparing the whole frame catches a key that should have been
// omitted as well as one that is missing.
TEST_P(OmitWhenEmpty, WrittenOnlyWhenSet) {
    const OmitCase& c = GetParam();
    AgentToServerMessage message;
    message.Type = "x";
    c.fill(message);
    EXPECT_EQ(encoded(message), c.expected);
}

// Has to match the text within kEmptyReport exactly, because reportReplacing looks it up there.
const std::string kOS = R"("os":{"name":"","version":"","arch":""})";
// Bound to kEmptyReport in the same way as kOS. ReportEmptyListsAreNotNull also uses both to
// assemble its expected text.
const std::string kRAM = R"("ram":{"totalMib":0})";

// Pairs each optional member with the exact place where it must appear. The -1 for available
// memory shows that only zero counts as empty, not negative numbers. Lists come in two kinds:
// empty results or entries at message level vanish, while the report's disks, adapters,
// applications and services distinguish unset (null) from empty ([]).
INSTANTIATE_TEST_SUITE_P(
    Encoder, OmitWhenEmpty,
    ::testing::Values(
        OmitCase{"NothingSet", [](auto&) {}, kBare},
        OmitCase{"Version", [](auto& m) { m.Version = "v"; }, R"({"type":"x","version":"v"})"},
        OmitCase{"Hostname", [](auto& m) { m.Hostname = "h"; }, R"({"type":"x","hostname":"h"})"},
        OmitCase{"IPv4", [](auto& m) { m.IPv4 = "1.2.3.4"; }, R"({"type":"x","ipv4":"1.2.3.4"})"},
        OmitCase{"Runtime", [](auto& m) { m.Runtime.emplace(); },
                 R"({"type":"x","runtime":{"platform":"","arch":"","release":"","memTotalMib":0,"disk":null}})"},
        OmitCase{"Ts", [](auto& m) { m.Ts = "t"; }, R"({"type":"x","ts":"t"})"},
        OmitCase{"ResultsEmptyList", [](auto& m) { m.Results = {}; }, kBare},
        OmitCase{"At", [](auto& m) { m.At = "t"; }, R"({"type":"x","at":"t"})"},
        OmitCase{"EntriesEmptyList", [](auto& m) { m.Entries = {}; }, kBare},
        OmitCase{"Entries", [](auto& m) { m.Entries.push_back({}); },
                 R"({"type":"x","entries":[{"ip":"","hostname":null,"latencyMs":null}]})"},
        OmitCase{"SystemReport", [](auto& m) { report(m); }, withReport(kEmptyReport)},
        OmitCase{"Domain", [](auto& m) { report(m).Domain = "d"; }, reportWith(R"("domain":"d")", "uptime")},
        OmitCase{"Workgroup", [](auto& m) { report(m).Workgroup = "w"; },
                 reportWith(R"("workgroup":"w")", "uptime")},
        OmitCase{"UserName", [](auto& m) { report(m).UserName = "u"; }, reportWith(R"("userName":"u")", "uptime")},
        OmitCase{"ExternalIP", [](auto& m) { report(m).ExternalIP = "e"; },
                 reportWith(R"("externalIp":"e")", "os")},
        OmitCase{"LocalIPv4s", [](auto& m) { report(m).LocalIPv4s = {"a"}; },
                 reportWith(R"("localIpv4s":["a"])", "os")},
        OmitCase{"InstallDate", [](auto& m) { report(m).OS.InstallDate = "i"; },
                 reportReplacing(kOS, R"("os":{"name":"","version":"","arch":"","installDate":"i"})")},
        OmitCase{"Root", [](auto& m) { report(m).OS.Root = "r"; },
                 reportReplacing(kOS, R"("os":{"name":"","version":"","arch":"","root":"r"})")},
        OmitCase{"ProductID", [](auto& m) { report(m).OS.ProductID = "p"; },
                 reportReplacing(kOS, R"("os":{"name":"","version":"","arch":"","productId":"p"})")},
        OmitCase{"Key", [](auto& m) { report(m).OS.Key = "k"; },
                 reportReplacing(kOS, R"("os":{"name":"","version":"","arch":"","key":"k"})")},
        OmitCase{"AvailableMib", [](auto& m) { report(m).RAM.AvailableMib = -1; },
                 reportReplacing(kRAM, R"("ram":{"totalMib":0,"availableMib":-1})")},
        OmitCase{"ModuleFieldsEach",
                 [](auto& m) {
                     // Element 0 keeps its defaults and yields {}, and each of the other six sets
                     // one different field. That shows each key depends on its own value alone and
                     // not on its neighbours.
                     auto& modules = report(m).RAM.Modules;
                     modules.resize(7);
                     modules[1].Manufacturer = "m";
                     modules[2].Model = "o";
                     modules[3].CapacityMib = 1;
                     modules[4].SpeedMHz = 2;
                     modules[5].Type = "t";
                     modules[6].Slot = "s";
                 },
                 reportReplacing(kRAM, R"("ram":{"totalMib":0,"modules":[{},{"manufacturer":"m"},{"model":"o"},)"
                                       R"({"capacityMib":1},{"speedMHz":2},{"type":"t"},{"slot":"s"}]})")},
        OmitCase{"MotherboardManufacturer", [](auto& m) { report(m).Motherboard.Manufacturer = "a"; },
                 reportReplacing(R"("motherboard":{})", R"("motherboard":{"manufacturer":"a"})")},
        OmitCase{"MotherboardModel", [](auto& m) { report(m).Motherboard.Model = "b"; },
                 reportReplacing(R"("motherboard":{})", R"("motherboard":{"model":"b"})")},
        OmitCase{"GraphicsAndVram",
                 [](auto& m) { report(m).Graphics = {{"g", 0}, {"h", 5}}; },
                 reportWith(R"("graphics":[{"name":"g"},{"name":"h","vramMib":5}])", "disks")},
        OmitCase{"SoundCards", [](auto& m) { report(m).SoundCards = {"s"}; },
                 reportWith(R"("soundCards":["s"])", "disks")},
        OmitCase{"PhysicalDiskFieldsEach",
                 [](auto& m) {
                     // Same layout as the memory modules: a blank element first, then one element
                     // for each of the six fields.
                     auto& disks = report(m).PhysicalDisks;
                     disks.resize(7);
                     disks[1].Name = "n";
                     disks[2].Model = "m";
                     disks[3].Size = 3;
                     disks[4].MediaType = "t";
                     disks[5].Interface = "i";
                     disks[6].Serial = "s";
                 },
                 reportWith(R"("physicalDisks":[{},{"name":"n"},{"model":"m"},{"size":3},{"mediaType":"t"},)"
                            R"({"interface":"i"},{"serial":"s"}])",
                            "adapters")},
        OmitCase{"InterfaceDescription",
                 [](auto& m) {
                     // The description is the one optional adapter member, so the expected object
                     // is a blank adapter with that key inserted after the name.
                     SystemReportAdapter a;
                     a.InterfaceDescription = "d";
                     report(m).Adapters = std::vector<SystemReportAdapter>{a};
                 },
                 reportReplacing(R"("adapters":null)",
                                 R"("adapters":[{"name":"","interfaceDescription":"d","connectionName":"",)"
                                 R"("iface":"","speed":0,"mac":"","dhcpEnabled":false,"gateway":null,)"
                                 R"("address":null,"physical":false,"dns":null}])")},
        OmitCase{"InstallLocation",
                 [](auto& m) { report(m).Applications = std::vector<SystemReportApp>{{"", "", "", "", "l"}}; },
                 reportReplacing(R"("applications":null)",
                                 R"("applications":[{"name":"","version":"","publisher":"","installDate":"",)"
                                 R"("installLocation":"l"}])")},
        OmitCase{"BinaryPathAndStartName",
                 [](auto& m) {
                     // Two services, each with just one of the two optional members, prove that
                     // "binaryPath" and "startName" are judged separately.
                     report(m).Services = std::vector<SystemReportSvc>{{"", "", "", "", "b", ""}, {"", "", "", "", "", "s"}};
                 },
                 reportReplacing(R"("services":null)",
                                 R"("services":[{"name":"","displayName":"","status":"","startupType":"",)"
                                 R"("binaryPath":"b"},{"name":"","displayName":"","status":"","startupType":"",)"
                                 R"("startName":"s"}])")},
        OmitCase{"ReportEmptyListsAreNotNull",
                 [](auto& m) {
                     // emplace() makes each optional hold an empty list. This must give [], where
                     // the same untouched members give null in kEmptyReport.
                     auto& r = report(m);
                     r.Disks.emplace();
                     r.Adapters.emplace();
                     r.Applications.emplace();
                     r.Services.emplace();
                 },
                 withReport(R"({"protocolVer":"","computerName":"","uptime":0,)" + kOS + ",\"cpu\":{\"model\":\"\","
                            R"("cores":0,"threads":0},)" +
                            kRAM + R"(,"motherboard":{},"disks":[],"adapters":[],"applications":[],"services":[]})")},
        OmitCase{"AdapterEmptyListsAreNotNull",
                 [](auto& m) {
                     // The same distinction one level down: the adapter's gateway, address and DNS
                     // lists are set but empty, so they are written as [] and not null.
                     SystemReportAdapter a;
                     a.Gateway.emplace();
                     a.Address.emplace();
                     a.DNS.emplace();
                     report(m).Adapters = std::vector<SystemReportAdapter>{a};
                 },
                 reportReplacing(R"("adapters":null)",
                                 R"("adapters":[{"name":"","connectionName":"","iface":"","speed":0,"mac":"",)"
                                 R"("dhcpEnabled":false,"gateway":[],"address":[],"physical":false,"dns":[]}])")}),
    [](const ::testing::TestParamInfo<OmitCase>& param) { return std::string(param.param.name); });

// One message is changed step by step, and each step clears the previous field so that its
// expected text shows one optional member at a time.
TEST(Encoder, ResultOmitFieldsBothWays) {
    AgentToServerMessage message = resultWithDetail(Json());
    EXPECT_EQ(encoded(message), kResultPrefix + "}]}");
    // A negative latency is written; only zero drops the key, as the next step shows by setting it
    // back to 0.
    message.Results[0].LatencyMs = -3;
    EXPECT_EQ(encoded(message), kResultPrefix + R"(,"latencyMs":-3}]})");
    message.Results[0].LatencyMs = 0;
    message.Results[0].Error = "e";
    EXPECT_EQ(encoded(message), kResultPrefix + R"(,"error":"e"}]})");
    // Without clearing the error, its key would also appear in the final frame, ahead of the
    // detail.
    message.Results[0].Error.clear();
    // A map whose only value is null is not an empty map, so the detail is written as {"k":null}.
    message.Results[0].Detail = Json{{"k", nullptr}};
    EXPECT_EQ(encoded(message), kResultPrefix + R"(,"detail":{"k":null}}]})");
}

// The two ARP members are optional independently of each other, so each is tested while the other
// is unset.
TEST(Encoder, ScanEntryArpFieldsBothWays) {
    NetworkScanEntry entry;
    entry.IP = "a";
    EXPECT_EQ(encoded(NetworkScanMessage("t", {entry})),
              R"({"type":"network_scan","at":"t","entries":[{"ip":"a","hostname":null,"latencyMs":null}]})");
    entry.ArpState = "reachable";
    EXPECT_EQ(encoded(NetworkScanMessage("t", {entry})),
              R"({"type":"network_scan","at":"t","entries":[{"ip":"a","hostname":null,"latencyMs":null,)"
              R"("arpState":"reachable"}]})");
    // Has to be reset, not set to "", because an empty but present state would still be written as
    // "arpState":"".
    entry.ArpState.reset();
    entry.ArpStale = true;
    EXPECT_EQ(encoded(NetworkScanMessage("t", {entry})),
              R"({"type":"network_scan","at":"t","entries":[{"ip":"a","hostname":null,"latencyMs":null,)"
              R"("arpStale":true}]})");
}

// Walks through leap days, the year end, times before 1970 and years beyond four digits, then
// checks that 1999 milliseconds still read as second 1.
TEST(Timestamp, UtcToTheSecondAcrossCalendarEdges) {
    using std::chrono::seconds;
    const struct {
        // Needs 64 bits: the last entries, around 253402300800, are far beyond a 32-bit range.
        std::int64_t unixSeconds;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {951782400, "2000-02-29T00:00:00Z"},  // a leap day of a century year
        {1798761599, "2026-12-31T23:59:59Z"},
        {-1, "1969-12-31T23:59:59Z"},         // before the epoch rounds down
        {4107542400, "2100-03-01T00:00:00Z"}, // 2100 is no leap year
        {253402300799, "9999-12-31T23:59:59Z"},
        {253402300800, "10000-01-01T00:00:00Z"}, // past four digits, as the C library writes it
    };
    // The last whole second the clock's own duration can hold. With 64-bit nanosecond ticks that
    // is 9223372036, in the year 2262, so the two cases around the year 10000 are skipped. With
    // 100-nanosecond ticks it is about 922337203685 and all cases run.
    const auto reach = std::chrono::duration_cast<seconds>(std::chrono::system_clock::duration::max()).count();
    for (const auto& c : cases) {
        // Has to come before the addition below, which converts to the clock's tick and would
        // overflow for a moment out of range. The limit itself is excluded too, because the clock
        // covers that second only in part.
        if (c.unixSeconds >= reach) {
            continue; // this system clock cannot hold the moment
        }
        EXPECT_EQ(formatTimestamp(std::chrono::system_clock::time_point{} + seconds(c.unixSeconds)), c.text)
            << c.unixSeconds;
    }
    // Fractions of a second are dropped, not rounded.
    EXPECT_EQ(formatTimestamp(std::chrono::system_clock::time_point{} + std::chrono::milliseconds(1999)),
              "1970-01-01T00:00:01Z");
}

} // namespace
} // namespace kestrune::protocol
