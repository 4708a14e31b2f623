/*
 * Checks the two text parsers that turn a neighbour listing into a list of addresses.
 * parseArpOutput takes bracketed addresses from the output of the arp tool, and parseProcNetArp
 * takes the first column of the Linux kernel's table and drops entries with flags 0x0. Inline text
 * covers the edge cases and fixture files cover whole listings; the expected lists also fix the
 * order, which follows the input.
 */
#include "scan/arp.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/paths.h"

namespace kestrune::scan {
namespace {

using List = std::vector<std::string>;

// Reads a fixture and fails the test when it is empty. Without that check a missing file could
// pass for the Windows listings, whose expected result is an empty list. EXPECT is used because a
// fatal ASSERT cannot return from a function that has a return value.
std::string fixture(const std::string& name) {
    const std::string text = testing::readFile(testing::sourcePath("tests/fixtures/arp/" + name));
    EXPECT_FALSE(text.empty()) << name;
    return text;
}

TEST(ParseArpOutput, EdgeCases) {
    struct Case {
        const char* name;
        std::string output;
        List expected;
    };
    const std::vector<Case> cases = {
        {"two lines in table order",
         "? (192.168.1.1) at 58:6d:8f:0:0:1 on en0 ifscope [ethernet]\n"
         "? (192.168.1.20) at a4:5e:60:0:0:2 on en0 ifscope [ethernet]\n",
         {"192.168.1.1", "192.168.1.20"}},
        {"an address on several interfaces is listed once, at its first place",
         "? (10.0.0.7) at 02:00:00:00:00:01 [ether] on eth0\n"
         "? (10.0.0.8) at 02:00:00:00:00:02 [ether] on eth0\n"
         "? (10.0.0.7) at 02:00:00:00:00:03 [ether] on eth1\n",
         {"10.0.0.7", "10.0.0.8"}},
        {"loopback skipped, 127 elsewhere in the address taken",
         "? (127.0.0.1) at 00:00:00:00:00:00 on lo0\n"
         "? (10.127.0.1) at 02:00:00:00:00:04 on en0\n"
         "? (127.1.2.3) at 00:00:00:00:00:00 on lo0\n",
         {"10.127.0.1"}},
        {"unbracketed addresses are not found",
         "Interface: 10.0.0.185 --- 0x5\n  10.0.0.1              6a-d7-9a-00-00-0a     dynamic\n"
         "? (10.0.0.9) at 02:00:00:00:00:05 on en0\n",
         {"10.0.0.9"}},
        {"no further validation", "? (999.1.1.1) at x\n? (1.2.3.4.5) at y\n? ( 10.0.0.1) at z\n", {"999.1.1.1"}},
        {"empty output", "", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseArpOutput(c.output), c.expected) << c.name;
    }
}

TEST(ParseArpOutput, RealOutputs) {
    struct Case {
        const char* file;
        List expected;
    };
    const std::vector<Case> cases = {
        {"ubuntu-18.04_arp-a.txt", {"192.168.16.254", "192.168.16.2"}},
        {"centos-7.7_arp-a.txt", {"192.168.71.2", "192.168.71.1", "192.168.71.254"}},
        {"freebsd-12_arp-a_expires.txt", {"192.168.71.163", "192.168.71.2", "192.168.71.1"}},
        {"macos_arp-a_zero-suppressed_no-final-newline.txt",
         {"192.168.1.1", "192.168.1.118", "192.168.1.120", "192.168.1.135", "192.168.1.156", "192.168.1.255"}},
        {"linux_arp-an_2ifaces.txt", {"198.51.100.7", "192.0.2.21", "192.0.2.20"}},
        // Windows prints a column without brackets: nothing is found there.
        {"windows10-en_arp-a_6ifaces.txt", {}},
        {"windows-fr_arp-a_no-entries.utf8.txt", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseArpOutput(fixture(c.file)), c.expected) << c.file;
    }
}

TEST(ParseArpOutput, NamesBroadcastAndMulticastAreTakenAsPrinted) {
    const List ips = parseArpOutput(fixture("macos-10.14.6_arp-a_hostnames_vmnet.txt"));
    // A fatal check, because the lines below index into the list and read both of its ends.
    ASSERT_EQ(ips.size(), 20u);
    EXPECT_EQ(ips.front(), "169.254.81.142");
    EXPECT_EQ(ips[1], "192.168.1.64");
    EXPECT_EQ(ips.back(), "239.255.255.250");
}

TEST(ParseProcNetArp, FirstColumnWithTheSameRulesAndNoIncompleteEntries) {
    EXPECT_EQ(parseProcNetArp(fixture("linux_proc-net-arp_2ifaces.txt")), (List{"192.0.2.21", "192.0.2.20"}))
        << "198.51.100.7 (flags 0x0) has not answered";
    EXPECT_EQ(parseProcNetArp(fixture("linux_proc-net-arp_incomplete-stale-permanent.txt")),
              (List{"192.0.2.31", "192.0.2.32", "192.0.2.30"}))
        << "reachable, stale and permanent entries count; incomplete ones do not";
    const std::string header = "IP address       HW type     Flags       HW address            Mask     Device\n";
    EXPECT_EQ(parseProcNetArp(header), List{});
    EXPECT_EQ(parseProcNetArp(""), List{});
    EXPECT_EQ(
        parseProcNetArp(header + "127.0.0.5 0x1 0x2 00:00:00:00:00:00 * lo\n10.0.0.1 0x1 0x2 02:00:00:00:00:01 * eth0"),
        List{"10.0.0.1"});
    // A line cut short keeps its address: only a flags column of 0x0 drops it.
    EXPECT_EQ(parseProcNetArp(header + "10.0.0.2\n10.0.0.3 0x1\n10.0.0.4 0x1 0x0\n  \n"),
              (List{"10.0.0.2", "10.0.0.3"}));
}

TEST(IpRegex, CapturesTheAddressBetweenTheBrackets) {
    std::smatch match;
    // The line needs a name because the match holds iterators into it, and they would dangle if
    // the string were a temporary.
    const std::string line = "host01.attlocal.net (192.168.1.64) at e0:33:8f:0:0:15";
    ASSERT_TRUE(std::regex_search(line, match, ipRegex));
    EXPECT_EQ(match[0].str(), "(192.168.1.64)");
    EXPECT_EQ(match[1].str(), "192.168.1.64");
}

} // namespace
} // namespace kestrune::scan
