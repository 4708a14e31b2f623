#include "sysinfo/interface_table.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "sysinfo/adapters.h"
#include "testing/paths.h"
#include "testing/debug_lines.h"

namespace kestrune::sysinfo {
namespace {

using protocol::SystemReportAdapter;

// Values for InterfaceRow::type, in the IANA numbering that the Windows IF_TYPE constants follow.
constexpr std::uint32_t kEthernet = 6;
constexpr std::uint32_t kWifi = 71;
constexpr std::uint32_t kPpp = 23;
constexpr std::uint32_t kPropVirtual = 53;

std::vector<std::uint8_t> mac(std::initializer_list<std::uint8_t> bytes) { return bytes; }

InterfaceRow row(std::string alias, std::string description, std::vector<std::uint8_t> permanent, std::uint64_t speed,
                 bool hardware, std::uint32_t type = kEthernet) {
    InterfaceRow r;
    r.alias = std::move(alias);
    r.description = std::move(description);
    r.address = permanent;
    r.permanentAddress = std::move(permanent);
    r.transmitLinkSpeed = speed;
    r.type = type;
    r.hardwareInterface = hardware;
    return r;
}

// Units step by 1000, not 1024, and the fraction keeps every digit it needs: 1234567890 becomes
// "1.23456789 Gbps". The unknown-speed marker reads as "0 bps" instead of a huge number.
TEST(NetAdapterLinkSpeedText, TheCmdletsUnits) {
    struct Case {
        std::uint64_t bits;
        const char* text;
        std::uint64_t speed; // what the report holds after parseLinkSpeed
    } cases[] = {
        {0, "0 bps", 0},
        {999, "999 bps", 0},
        {1000, "1 Kbps", 0},
        {9600, "9.6 Kbps", 0},
        {56000, "56 Kbps", 0},
        {3000000, "3 Mbps", 3000000},
        {100000000, "100 Mbps", 100000000},
        {144400000, "144.4 Mbps", 144400000},
        {866700000, "866.7 Mbps", 866700000},
        {995000000, "995 Mbps", 995000000},
        {1000000000, "1 Gbps", 1000000000},
        {1234567890, "1.23456789 Gbps", 1234567890},
        {2500000000, "2.5 Gbps", 2500000000},
        {10000000000, "10 Gbps", 10000000000},
        {100000000000, "100 Gbps", 100000000000},
        {kLinkSpeedUnknown, "0 bps", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(netAdapterLinkSpeedText(c.bits), c.text) << c.bits;
        // The text is parsed back because the report takes its speed from it. Only Mbps and Gbps
        // survive that: 144400000 goes to "144.4 Mbps" and back unchanged, while 9600 goes to "9.6
        // Kbps" and then to 0.
        EXPECT_EQ(parseLinkSpeed(netAdapterLinkSpeedText(c.bits)), c.speed) << c.bits;
    }
}

TEST(NetAdapterMacText, PermanentAddressInUpperCasePairs) {
    // The two addresses differ in the last byte, B1 against 96, so the expected text shows which
    // one was used: the permanent one.
    InterfaceRow overridden = row("Ethernet", "", mac({0x00, 0x15, 0x5d, 0x00, 0x00, 0xb1}), 0, true);
    overridden.address = mac({0x00, 0x15, 0x5d, 0x00, 0x00, 0x96});
    // A permanent address made only of zeros counts as none, and the current address is used in
    // its place.
    InterfaceRow noPermanent = row("vEthernet", "", mac({0, 0, 0, 0, 0, 0}), 0, false);
    noPermanent.address = mac({0x02, 0xfc, 0x00, 0x00, 0x00, 0x01});
    // Twenty bytes, to show that the text covers the whole address and is not cut to the usual
    // six.
    InterfaceRow infiniBand = row("ib0", "", std::vector<std::uint8_t>(20, 0xab), 0, true);
    struct Case {
        const char* name;
        InterfaceRow row;
        const char* text;
    } cases[] = {
        {"adapter's own address", row("Wi-Fi", "", mac({0x44, 0x85, 0x00, 0x00, 0x00, 0x5b}), 0, true),
         "44-85-00-00-00-5B"},
        {"address overridden", overridden, "00-15-5D-00-00-B1"},
        {"no permanent address", noPermanent, "02-FC-00-00-00-01"},
        {"no address at all", row("Dial-up", "", {}, 0, true, kPpp), ""},
        {"longer address", infiniBand, "AB-AB-AB-AB-AB-AB-AB-AB-AB-AB-AB-AB-AB-AB-AB-AB-AB-AB-AB-AB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(netAdapterMacText(c.row), c.text) << c.name;
    }
}

TEST(ListedByGetNetAdapter, HardwareAndLiveAdaptersOnly) {
    const std::set<std::string> live = {"ethernet", "vethernet (default switch)", "iphttpsinterface",
                                        "loopback pseudo-interface 1"};
    InterfaceRow filter =
        row("Ethernet-WFP Native MAC Layer LightWeight Filter-0000", "Intel(R) Ethernet-WFP", {}, 0, true);
    filter.filterInterface = true;
    InterfaceRow filterOfLive = row("Ethernet", "Intel(R) Ethernet-QoS Packet Scheduler-0000", {}, 0, true);
    filterOfLive.filterInterface = true;
    struct Case {
        InterfaceRow row;
        bool listed;
    } cases[] = {
        {row("Ethernet 2", "Intel(R) 82574L Gigabit Network Connection", {}, 0, true), true},
        {row("Wi-Fi", "Intel(R) Wi-Fi 6 AX201 160MHz", {}, 0, true, kWifi), true},
        {row("ETHERNET", "Realtek PCIe GbE Family Controller", {}, 0, false), true},
        {row("vEthernet (Default Switch)", "Hyper-V Virtual Ethernet Adapter", {}, 0, false), true},
        {row("wg0", "WireGuard Tunnel", {}, 0, false, kPropVirtual), false},
        {row("Local Area Connection* 3", "WAN Miniport (IP)", {}, 0, false), false},
        {row("Ethernet (Kernel Debugger)", "Microsoft Kernel Debug Network Adapter", {}, 0, false), false},
        {filter, false},
        {filterOfLive, false},
        {row("Loopback Pseudo-Interface 1", "Software Loopback Interface 1", {}, 0, false, kIfTypeSoftwareLoopback),
         false},
        {row("iphttpsinterface", "IPHTTPSInterface", {}, 0, false, kIfTypeTunnel), false},
        {row("Teredo Tunneling Pseudo-Interface", "Teredo Tunneling Pseudo-Interface", {}, 0, true, kIfTypeTunnel),
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(listedByGetNetAdapter(c.row, live), c.listed) << c.row.alias << " / " << c.row.description;
    }
}

// Flattens an adapter into one line, so that two lists compare as strings and a failure shows the
// differing field in plain text. Gateway and DNS are reduced to whether they are set; a difference
// in their contents would not show here.
std::string describe(const SystemReportAdapter& a) {
    std::string text = a.Name + " | " + a.InterfaceDescription + " | " + a.ConnectionName + " | " + a.Iface + " | " +
                       std::to_string(a.Speed) + " | " + a.MAC + " | " + (a.DHCPEnabled ? "dhcp" : "-") + " | " +
                       (a.Physical ? "physical" : "not physical") + " |";
    // An unset address list prints "no address" while a set but empty one prints nothing, so the
    // two states stay distinct in the comparison.
    if (a.Address) {
        for (const auto& address : *a.Address) {
            text += " " + address.IP + "/" + address.Mask;
        }
    } else {
        text += " no address";
    }
    text += a.Gateway ? " gateway" : "";
    text += a.DNS ? " dns" : "";
    return text;
}

std::vector<std::string> describe(const std::vector<SystemReportAdapter>& adapters) {
    std::vector<std::string> out;
    for (const auto& a : adapters) {
        out.push_back(describe(a));
    }
    return out;
}

// Each adapter gets the same MAC and address, so the name is the only thing by which a row can be
// matched to it. The mask is left empty and the prefix length stays in the IP text.
SystemReportAdapter firstPass(std::string name) {
    SystemReportAdapter adapter;
    adapter.Name = std::move(name);
    adapter.MAC = "0c:9d:92:00:00:01";
    adapter.Address = std::vector<protocol::SystemReportNetAddr>{{"192.168.1.20/24", ""}};
    return adapter;
}

// What the table holds beside the adapters Get-NetAdapter lists.
std::vector<InterfaceRow> hiddenRows() {
    // Carries the same MAC as the "Ethernet 4" adapter of the first fixture and is flagged as
    // hardware. Without the filter flag set below it would count as one more adapter.
    InterfaceRow filter = row("Ethernet 4-WFP Native MAC Layer LightWeight Filter-0000",
                              "Targus Giga Ethernet-WFP Native MAC Layer LightWeight Filter-0000",
                              mac({0x00, 0x50, 0xb6, 0x00, 0x00, 0x6d}), 1000000000, true);
    filter.filterInterface = true;
    return {
        filter,
        row("Loopback Pseudo-Interface 1", "Software Loopback Interface 1", {}, 1073741824, false,
            kIfTypeSoftwareLoopback),
        row("Teredo Tunneling Pseudo-Interface", "Teredo Tunneling Pseudo-Interface", {}, 1073741824, false,
            kIfTypeTunnel),
        row("iphttpsinterface", "IPHTTPSInterface", {}, 1073741824, false, kIfTypeTunnel),
        row("Local Area Connection* 3", "WAN Miniport (IP)", {}, 1000000000, false),
        row("Local Area Connection* 1", "Microsoft Wi-Fi Direct Virtual Adapter",
            mac({0x46, 0x85, 0x00, 0x00, 0x00, 0x5b}), kLinkSpeedUnknown, false, kWifi),
    };
}

std::string fixture(const char* name) {
    std::string text = testing::readFile(testing::sourcePath(std::string("tests/fixtures/adapters/") + name));
    // An empty fixture is reported by name here, before the comparison fails in a way that is
    // harder to read. The text is still returned, because EXPECT does not stop the test.
    EXPECT_FALSE(text.empty()) << name;
    return text;
}

TEST(EnrichAdaptersFromTable, SameAdaptersAsGetNetAdapter) {
    // The rows of the machines behind the JSON fixtures, with the values the
    // MSFT_NetAdapter captures give (an empty Speed there is an unknown one),
    // the table's hidden rows mixed in.
    struct Case {
        const char* json;
        // Names the first pass already found. They decide which rows that are not hardware count
        // as live, and with an empty list, as in the last case, the whole result has to come from
        // the rows.
        std::vector<std::string> firstPass;
        // Some aliases differ in letter case from the first pass, such as "Corp VpN" against "Corp
        // VPN", and must still lead to the same result as the JSON.
        std::vector<InterfaceRow> rows;
    } cases[] = {
        {"win10-fr_hyperv-tap-bluetooth-wifi-usbdock.json",
         {"Ethernet 4", "vEthernet (Default Switch)", "iphttpsinterface"},
         {
             row("Ethernet 4", "Targus Giga Ethernet", mac({0x00, 0x50, 0xb6, 0x00, 0x00, 0x6d}), 1000000000, true),
             row("vEthernet (Default Switch)", "Hyper-V Virtual Ethernet Adapter",
                 mac({0x00, 0x15, 0x5d, 0x00, 0x00, 0xb1}), 10000000000, false),
             row("Connexion r\u00e9seau Bluetooth 3", "Bluetooth Device (Personal Area Network) #3",
                 mac({0x44, 0x85, 0x00, 0x00, 0x00, 0x5f}), 3000000, false),
             row("Ethernet 9", "TAP-Windows Adapter V9 #3", mac({0x00, 0xff, 0x20, 0x00, 0x00, 0x80}), 100000000,
                 false),
             row("Wi-Fi", "Intel(R) Dual Band Wireless-AC 8260", mac({0x44, 0x85, 0x00, 0x00, 0x00, 0x5b}),
                 kLinkSpeedUnknown, true, kWifi),
         }},
        {"win10-fr_fortinet-vpn-up.json",
         {"Wi-Fi", "Ethernet 3"},
         {
             row("Ethernet 2", "Fortinet Virtual Ethernet Adapter (NDIS 6.30)",
                 mac({0x02, 0xfe, 0x00, 0x00, 0x00, 0x01}), 100000000, false),
             row("Ethernet 4", "Realtek USB GbE Family Controller #2", mac({0xb0, 0x00, 0x00, 0x09, 0x00, 0xfd}),
                 kLinkSpeedUnknown, true),
             row("Wi-Fi", "Intel(R) Wi-Fi 6 AX201 160MHz", mac({0x45, 0x00, 0x00, 0x00, 0xff, 0x14}), 144400000, true,
                 kWifi),
             row("Connexion r\u00e9seau Bluetooth", "Bluetooth Device (Personal Area Network)",
                 mac({0x45, 0x00, 0x00, 0x00, 0xfd, 0x12}), 3000000, false),
             row("Ethernet 3", "Fortinet SSL VPN Virtual Ethernet Adapter", mac({0x00, 0x00, 0xa0, 0x00, 0x00, 0x00}),
                 100000000000, false),
         }},
        {"edge-cases.json",
         {"Ethernet", "Corp VPN", "vEthernet (WSL)"},
         {
             row("ethernet", "Realtek PCIe GbE Family Controller", mac({0xd8, 0xbb, 0xc1, 0x00, 0x00, 0x02}),
                 1000000000, true),
             row("Corp VpN", "Cisco AnyConnect Secure Mobility Client Connection",
                 mac({0x00, 0x05, 0x9a, 0x3c, 0x7a, 0x00}), 995000000, false),
             row("vEthernet (WSL)", "Hyper-V Virtual Ethernet Adapter #2", mac({0x00, 0x15, 0x5d, 0x00, 0x00, 0x03}),
                 10000000000, false),
             row("Ethernet 2", "Intel(R) 82574L Gigabit Network Connection", mac({0x00, 0x1b, 0x21, 0x00, 0x00, 0x04}),
                 kLinkSpeedUnknown, true),
             row("Dial-up Modem", "Sierra Wireless Modem", {}, 56000, true, kPpp),
             row("wg0", "WireGuard Tunnel", {}, 100000000000, false, kPropVirtual),
             row("Ethernet 5", "Wintun Userspace Tunnel", {}, 100000000000, false, kPropVirtual),
         }},
        {"single-adapter_bare-object.json",
         {},
         {row("Ethernet", "Intel(R) Ethernet Controller I225-V", mac({0xa8, 0xa1, 0x59, 0x00, 0x00, 0x01}), 2500000000,
              true)}},
    };
    for (auto& c : cases) {
        std::vector<SystemReportAdapter> adapters;
        for (const auto& name : c.firstPass) {
            adapters.push_back(firstPass(name));
        }
        // The JSON path changes its list in place, so it works on a copy and the table path below
        // starts from the untouched first pass.
        auto fromPowerShell = adapters;
        applyNetAdapterJSON(fromPowerShell, fixture(c.json));

        auto rows = c.rows;
        // The hidden rows are added to every case, so each comparison also proves that none of
        // them reaches the report.
        for (auto& hidden : hiddenRows()) {
            rows.push_back(std::move(hidden));
        }
        const auto fromTable = enrichAdaptersFromTable(adapters, rows);
        // The lists are compared element by element, so the order of appended adapters has to
        // agree as well as their fields.
        EXPECT_EQ(describe(fromTable), describe(fromPowerShell)) << c.json;
        // Guards against an empty success: if neither path added anything, the two lists would
        // still be equal.
        EXPECT_GT(fromTable.size(), adapters.size()) << c.json << ": the case appends an adapter";
    }
}

TEST(EnrichAdaptersPreferring, GetNetAdapterOnlyWhenTheTableFails) {
    const std::vector<InterfaceRow> rows = {
        row("Ethernet", "Intel(R) Ethernet Connection I219-LM", mac({0x0c, 0x9d, 0x92, 0x00, 0x00, 0x01}), 1000000000,
            true),
        row("Wi-Fi", "Intel(R) Wi-Fi 6 AX201 160MHz", mac({0x45, 0x00, 0x00, 0x00, 0xff, 0x14}), 144400000, true,
            kWifi),
    };
    using Table = base::Result<std::vector<InterfaceRow>>;
    struct Case {
        const char* name;
        Table table;
        std::vector<std::string> names;
        std::vector<bool> physical;
        int toolRuns;
        const char* logged; // nullptr: nothing
    } cases[] = {
        {"table read", Table(rows), {"Ethernet", "Wi-Fi"}, {true, true}, 0, nullptr},
        {"table unreadable",
         Table(base::Error{"GetIfTable2: error 8"}),
         {"Ethernet", "from the tool"},
         {false, false},
         1,
         "GetIfTable2: error 8"},
    };
    for (auto& c : cases) {
        int toolRuns = 0;
        std::vector<std::string> lines;
        std::vector<SystemReportAdapter> enriched;
        const testing::DebugLinesForTest debugLines; // the fallback says why on a debug line
        {
            base::LogCapture capture([&](std::string_view line) { lines.emplace_back(line); });
            enriched = enrichAdaptersPreferring(
                {firstPass("Ethernet")}, [&] { return c.table; },
                [&](std::vector<SystemReportAdapter> adapters) {
                    ++toolRuns;
                    SystemReportAdapter added;
                    added.Name = "from the tool";
                    adapters.push_back(added);
                    return adapters;
                });
        }
        EXPECT_EQ(toolRuns, c.toolRuns) << c.name;
        std::vector<std::string> names;
        std::vector<bool> physical;
        for (const auto& adapter : enriched) {
            names.push_back(adapter.Name);
            physical.push_back(adapter.Physical);
        }
        EXPECT_EQ(names, c.names) << c.name;
        EXPECT_EQ(physical, c.physical) << c.name;
        if (c.logged == nullptr) {
            EXPECT_TRUE(lines.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_NE(lines[0].find("debug: adapters: "), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
    }
}

} // namespace
} // namespace kestrune::sysinfo
