/*
 * Checks how adapter entries of a system report are built in two passes, plus the helpers for link
 * speeds, virtual-adapter keywords and the PowerShell command. The first pass turns a list of
 * network interfaces into entries with addresses; the second edits that same vector in place from
 * Get-NetAdapter JSON, flagging entries it finds by name and appending physical adapters that are
 * absent. The input is built in memory or read from fixture files, so the machine's own interfaces
 * play no part. Tests of the second pass start from hand-made entries and so do not depend on the
 * first pass working.
 */
#include "sysinfo/adapters.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/paths.h"

namespace kestrune::sysinfo {
namespace {

using protocol::SystemReportAdapter;

// An empty `prefix` stands for an address whose prefix length is unknown. A text that does not
// parse fails the test but still yields a default address, because the ASSERT macros cannot be
// used in a function that returns a value.
host::InterfaceAddress address(const char* text, std::optional<int> prefix) {
    auto ip = net::IpAddress::parse(text);
    EXPECT_TRUE(ip.has_value()) << text;
    return {ip.value_or(net::IpAddress{}), prefix};
}

// `up` and `loopback` are adjacent bools, so swapping them at a call compiles silently.
host::NetInterface iface(std::string name, std::string mac, bool up, bool loopback,
                         std::vector<host::InterfaceAddress> addresses) {
    host::NetInterface out;
    out.name = std::move(name);
    out.hardwareAddr = std::move(mac);
    out.up = up;
    out.loopback = loopback;
    out.broadcast = !loopback;
    out.multicast = true;
    out.addresses = std::move(addresses);
    return out;
}

// The emptiness check matters because empty output leaves the adapters unchanged: without it, an
// empty fixture would look like a second pass that found nothing.
std::string fixture(const char* name) {
    std::string text = testing::readFile(testing::sourcePath(std::string("tests/fixtures/adapters/") + name));
    EXPECT_FALSE(text.empty()) << name;
    return text;
}

// Sets just the name and one address. Physical, Speed and MAC keep their defaults, so a different
// value seen later must come from the second pass.
SystemReportAdapter firstPass(std::string name) {
    SystemReportAdapter adapter;
    adapter.Name = std::move(name);
    adapter.Address = std::vector<protocol::SystemReportNetAddr>{{"192.168.1.20/24", ""}};
    return adapter;
}

// Compares names exactly, case included, unlike the matching in the second pass. The pointer
// refers into `adapters` and is valid only while that vector is not resized; null means no such
// entry.
const SystemReportAdapter* find(const std::vector<SystemReportAdapter>& adapters, std::string_view name) {
    for (const auto& adapter : adapters) {
        if (adapter.Name == name) {
            return &adapter;
        }
    }
    return nullptr;
}

// Fields neither pass fills.
void expectUnfilledFields(const SystemReportAdapter& adapter) {
    EXPECT_EQ(adapter.ConnectionName, "");
    EXPECT_EQ(adapter.Iface, "");
    EXPECT_FALSE(adapter.DHCPEnabled);
    EXPECT_FALSE(adapter.Gateway.has_value());
    EXPECT_FALSE(adapter.DNS.has_value());
}

TEST(AdaptersFirstPass, LiveInterfacesWithPrefixedAddresses) {
    // Of these five, "lo" is left out as loopback although it is up and has addresses, "no
    // address" for its empty list and "down" for its state. An empty MAC is no reason to leave one
    // out, so "tun0" stays.
    const std::vector<host::NetInterface> interfaces = {
        iface("lo", "", true, true, {address("127.0.0.1", 8), address("::1", 128)}),
        iface("Ethernet", "0c:9d:92:00:00:01", true, false,
              {address("192.168.1.20", 24), address("fe80::1c2b:3a4d:5e6f:7081", 64), address("2001:db8::5", {})}),
        iface("no address", "0c:9d:92:00:00:02", true, false, {}),
        iface("down", "0c:9d:92:00:00:03", false, false, {address("10.0.0.5", 8)}),
        iface("tun0", "", true, false, {address("10.8.0.2", 32)}),
    };
    const auto adapters = adaptersFromInterfaces(interfaces);
    ASSERT_EQ(adapters.size(), 2u);

    const auto& ethernet = adapters[0];
    EXPECT_EQ(ethernet.Name, "Ethernet");
    EXPECT_EQ(ethernet.MAC, "0c:9d:92:00:00:01");
    ASSERT_TRUE(ethernet.Address.has_value());
    ASSERT_EQ(ethernet.Address->size(), 3u);
    const char* expected[] = {"192.168.1.20/24", "fe80::1c2b:3a4d:5e6f:7081/64", "2001:db8::5"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*ethernet.Address)[i].IP, expected[i]);
        EXPECT_EQ((*ethernet.Address)[i].Mask, "");
    }
    EXPECT_EQ(ethernet.InterfaceDescription, "");
    EXPECT_EQ(ethernet.Speed, 0u);
    EXPECT_FALSE(ethernet.Physical);
    expectUnfilledFields(ethernet);

    EXPECT_EQ(adapters[1].Name, "tun0");
    EXPECT_EQ(adapters[1].MAC, "");
}

// One keyword in either text is enough to make an adapter virtual, even inside a longer word as in
// "MyVPNConnection". With no keyword the answer is physical, which is why two empty strings give
// true.
TEST(IsPhysicalAdapter, KeywordsInNameOrDescriptionInAnyCase) {
    struct Case {
        const char* name;
        const char* description;
        bool physical;
    } cases[] = {
        {"Ethernet", "Intel(R) Ethernet Connection I219-LM", true},
        {"Wi-Fi", "Intel(R) Wi-Fi 6 AX201 160MHz", true},
        {"vEthernet (Default Switch)", "Hyper-V Virtual Ethernet Adapter", false},
        {"Ethernet 2", "HYPER-V Virtual Switch Extension Adapter", false},
        {"Ethernet 3", "VirtualBox Host-Only Ethernet Adapter", false},
        {"Ethernet 5", "Wintun Userspace Tunnel", false},
        {"Ethernet 9", "TAP-Windows Adapter V9", false},
        {"OpenVPN Data Channel Offload", "ovpn-dco", false},
        {"wg0", "WireGuard Tunnel", false},
        {"Teredo Tunneling Pseudo-Interface", "", false},
        {"isatap.{1234}", "Microsoft ISATAP Adapter", false},
        {"6TO4 Adapter", "Microsoft 6to4 Adapter", false},
        {"Loopback Pseudo-Interface 1", "Software Loopback Interface 1", false},
        {"Bluetooth Network Connection", "Bluetooth Device (Personal Area Network)", false},
        {"Corp VpN", "Cisco AnyConnect Secure Mobility Client Connection", false},
        {"Ethernet", "Juniper Networks Vpn adapter", false},
        {"MyVPNConnection", "", false},
        {"Ethernet", "", true},
        {"", "", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isPhysicalAdapter(c.name, c.description), c.physical) << c.name << " / " << c.description;
    }
}

// Speeds are in bits per second with decimal units: "2.5 Gbps" is 2.5 × 1,000,000,000 =
// 2500000000. Surrounding white space is ignored, and whatever cannot be read gives 0. "inf" and
// "nan" need rejecting because C++ number parsing accepts them, and "1e30 Gbps" because 1e39
// exceeds a 64-bit integer, where the conversion would be undefined.
TEST(ParseLinkSpeed, GbpsAndMbpsOnly) {
    struct Case {
        const char* text;
        std::uint64_t speed;
    } cases[] = {
        {"2.5 Gbps", 2500000000ull},
        {"1 Gbps", 1000000000ull},
        {"10 Gbps", 10000000000ull},
        {"100 Gbps", 100000000000ull},
        {"100 Mbps", 100000000ull},
        {"144.4 Mbps", 144400000ull},
        {"  54 Mbps \r\n", 54000000ull},
        {"56 Kbps", 0},
        {"9.6 Kbps", 0},
        {"0 bps", 0},
        {"", 0},
        {"Gbps", 0},
        {"fast Gbps", 0},
        {"1 Gbps 2", 0},
        {"-1 Gbps", 0},
        {"inf Gbps", 0},
        {"nan Mbps", 0},
        {"1e30 Gbps", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseLinkSpeed(c.text), c.speed) << '"' << c.text << '"';
    }
}

TEST(NetAdapterJSON, DockWithHyperVBluetoothTapAndWifi) {
    std::vector<SystemReportAdapter> adapters = {firstPass("Ethernet 4"), firstPass("vEthernet (Default Switch)")};
    applyNetAdapterJSON(adapters, fixture("win10-fr_hyperv-tap-bluetooth-wifi-usbdock.json"));

    // Fatal on a mismatch, since the indexing below would otherwise run past the end. Two entries
    // came in, and the third was appended by the second pass.
    ASSERT_EQ(adapters.size(), 3u);
    // Listed interfaces only get their flag; speed and MAC stay as the first
    // pass left them.
    EXPECT_TRUE(adapters[0].Physical);
    EXPECT_EQ(adapters[0].Speed, 0u);
    EXPECT_EQ(adapters[0].InterfaceDescription, "");
    EXPECT_FALSE(adapters[1].Physical);
    // The Wi-Fi card is down but physical: added without addresses.
    const auto& wifi = adapters[2];
    EXPECT_EQ(wifi.Name, "Wi-Fi");
    EXPECT_EQ(wifi.InterfaceDescription, "Intel(R) Dual Band Wireless-AC 8260");
    // Colons separate the bytes here, whereas Get-NetAdapter prints dashes. The digits are upper
    // case, unlike the lower-case addresses in the first-pass test.
    EXPECT_EQ(wifi.MAC, "44:85:00:00:00:5B");
    EXPECT_EQ(wifi.Speed, 0u);
    EXPECT_TRUE(wifi.Physical);
    EXPECT_FALSE(wifi.Address.has_value());
    expectUnfilledFields(wifi);
    EXPECT_EQ(find(adapters, "Ethernet 9"), nullptr);
}

TEST(NetAdapterJSON, FortinetVpnUp) {
    std::vector<SystemReportAdapter> adapters = {firstPass("Wi-Fi"), firstPass("Ethernet 3")};
    applyNetAdapterJSON(adapters, fixture("win10-fr_fortinet-vpn-up.json"));

    // The two existing entries keep their positions, and the USB adapter is appended behind them.
    ASSERT_EQ(adapters.size(), 3u);
    EXPECT_TRUE(adapters[0].Physical);
    EXPECT_FALSE(adapters[1].Physical) << "SSL VPN adapter";
    const auto& usb = adapters[2];
    EXPECT_EQ(usb.Name, "Ethernet 4");
    EXPECT_EQ(usb.MAC, "B0:00:00:09:00:FD");
    EXPECT_TRUE(usb.Physical);
    EXPECT_EQ(find(adapters, "Ethernet 2"), nullptr) << "virtual, down";
}

TEST(NetAdapterJSON, EdgeCases) {
    std::vector<SystemReportAdapter> adapters = {firstPass("Ethernet"), firstPass("Corp VPN"),
                                                 firstPass("vEthernet (WSL)")};
    applyNetAdapterJSON(adapters, fixture("edge-cases.json"));

    ASSERT_EQ(adapters.size(), 5u);
    // The JSON name differs in case from the entry "Ethernet" and still matches it, so the entry
    // is flagged rather than added a second time.
    EXPECT_TRUE(adapters[0].Physical) << "listed as \"ethernet\"";
    EXPECT_EQ(adapters[0].InterfaceDescription, "");
    EXPECT_FALSE(adapters[1].Physical);
    EXPECT_FALSE(adapters[2].Physical);
    // New adapters follow the three existing ones. Neither an unsupported speed unit nor an empty
    // MAC keeps an adapter out; those fields just stay 0 and empty.
    EXPECT_EQ(adapters[3].Name, "Ethernet 2");
    EXPECT_EQ(adapters[3].MAC, "00:1B:21:00:00:04");
    EXPECT_EQ(adapters[4].Name, "Dial-up Modem");
    EXPECT_EQ(adapters[4].Speed, 0u) << "Kbps";
    EXPECT_EQ(adapters[4].MAC, "");
    EXPECT_EQ(find(adapters, "wg0"), nullptr);
    EXPECT_EQ(find(adapters, "Ethernet 5"), nullptr);
}

// ConvertTo-Json writes a lone pipeline object without an array around it, so a machine with one
// adapter produces this form. Starting from an empty vector also shows that an appended adapter
// takes its speed from the JSON.
TEST(NetAdapterJSON, BareObjectIsOneAdapter) {
    std::vector<SystemReportAdapter> adapters;
    applyNetAdapterJSON(adapters, fixture("single-adapter_bare-object.json"));
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(adapters[0].Name, "Ethernet");
    EXPECT_EQ(adapters[0].Speed, 2500000000ull);
    EXPECT_EQ(adapters[0].MAC, "A8:A1:59:00:00:01");
    EXPECT_TRUE(adapters[0].Physical);
}

TEST(NetAdapterJSON, OutputsThatChangeNothing) {
    // Covers blank text, valid JSON without adapters, text that is not JSON, and objects whose
    // name is missing or not a string. "Intel NIC" holds no virtual keyword, so accepting either
    // object would show up as an extra entry or a set flag.
    const char* outputs[] = {"",
                             " \r\n",
                             "[]",
                             "null",
                             "garbage",
                             "[{\"InterfaceDescription\":\"Intel NIC\"}]",
                             "[{\"Name\":42,\"InterfaceDescription\":\"Intel NIC\"}]"};
    for (const char* output : outputs) {
        std::vector<SystemReportAdapter> adapters = {firstPass("Ethernet")};
        applyNetAdapterJSON(adapters, output);
        ASSERT_EQ(adapters.size(), 1u) << output;
        EXPECT_FALSE(adapters[0].Physical) << output;
    }
}

// Entries appended during the pass are not matched against later JSON objects. Both "Spare"
// objects are therefore added, giving 2 + 2 = 4 entries.
TEST(NetAdapterJSON, RepeatedNewNameIsAddedEachTime) {
    std::vector<SystemReportAdapter> adapters = {firstPass("Ethernet"), firstPass("ETHERNET")};
    applyNetAdapterJSON(adapters, R"([{"Name":"Ethernet","InterfaceDescription":"Hyper-V Virtual Ethernet Adapter"},
        {"Name":"Spare","InterfaceDescription":"Intel NIC","LinkSpeed":"1 Gbps"},
        {"Name":"Spare","InterfaceDescription":"Intel NIC","LinkSpeed":"1 Gbps"}])");
    ASSERT_EQ(adapters.size(), 4u);
    EXPECT_FALSE(adapters[0].Physical);
    EXPECT_FALSE(adapters[1].Physical) << "only the first case-insensitive match is updated";
    EXPECT_EQ(adapters[2].Name, "Spare");
    EXPECT_EQ(adapters[3].Name, "Spare");
}

TEST(NetAdapterJSON, CommandAsTheToolTakesIt) {
    // The whole pipeline is a single argument after -Command, formed from adjacent string
    // literals. The outer parentheses around the vector keep the preprocessor from splitting the
    // macro argument at the commas inside the braces.
    EXPECT_EQ(netAdapterCommandArgs(),
              (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command",
                                        "Get-NetAdapter | Select-Object "
                                        "Name,InterfaceDescription,MacAddress,LinkSpeed,Physical,Status | "
                                        "ConvertTo-Json -Compress"}));
}

} // namespace
} // namespace kestrune::sysinfo
