#include "scan/arp.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/paths.h"

namespace kestrune::scan {
namespace {

using namespace std::chrono_literals;
using List = std::vector<std::string>;

// An executable stand-in for "arp" in a fresh directory.
std::string fakeArp(const std::string& body) {
    const std::string path = testing::makeTempDir() + "/arp";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

std::string fixturePath(const std::string& name) { return testing::sourcePath("tests/fixtures/arp/" + name); }

TEST(ReadArpTableLinux, Sources) {
    const std::string proc = fixturePath("linux_proc-net-arp_2ifaces.txt");
    const std::string output = fixturePath("ubuntu-18.04_arp-a.txt");
    struct Case {
        const char* name;
        std::string command;
        std::string procPath;
        List expected;
    };
    const std::vector<Case> cases = {
        {"arp -a output",
         fakeArp("[ \"$1\" = -a ] && [ $# -eq 1 ] || exit 9\ncat " + output),
         proc,
         {"192.168.16.254", "192.168.16.2"}},
        {"a non-zero exit gives nothing, even after output", fakeArp("cat " + output + "\nexit 1"), proc, {}},
        {"arp not installed: the kernel's table", "", proc, {"198.51.100.7", "192.0.2.21", "192.0.2.20"}},
        {"a command that cannot be started gives nothing", "/usr/sbin/kestrune-no-arp", proc, {}},
        {"neither source: nothing", "", "/nonexistent/proc/net/arp", {}},
    };
    for (const auto& c : cases) {
        ArpSource source;
        source.arpCommand = c.command;
        source.procArpPath = c.procPath;
        EXPECT_EQ(ReadArpTable(source), c.expected) << c.name;
    }
}

TEST(ReadArpTableLinux, AHangingCommandIsKilledAtItsLimit) {
    const std::string dir = testing::makeTempDir();
    const std::string pidFile = dir + "/pid";
    ArpSource source;
    source.arpCommand = fakeArp("echo '? (10.0.0.1) at x'\necho $$ > " + pidFile + "\nexec sleep 600");
    source.procArpPath = fixturePath("linux_proc-net-arp_2ifaces.txt");
    source.commandTimeout = 300ms;
    EXPECT_EQ(ReadArpTable(source), List{});
    const std::string pid = testing::readFile(pidFile);
    ASSERT_FALSE(pid.empty());
    EXPECT_FALSE(std::filesystem::exists("/proc/" + pid.substr(0, pid.find('\n')) + "/cmdline") &&
                 testing::readFile("/proc/" + pid.substr(0, pid.find('\n')) + "/cmdline").find("sleep") !=
                     std::string::npos)
        << "the hung arp still runs";
}

TEST(ReadArpTableLinux, DefaultSourceUsesTheFixedPathOrTheKernelTable) {
    const ArpSource source = defaultArpSource();
    EXPECT_EQ(source.procArpPath, "/proc/net/arp");
    EXPECT_EQ(source.commandTimeout, 30s);
    if (!source.arpCommand.empty()) {
        EXPECT_EQ(source.arpCommand.front(), '/');
    }
    // The suites run in a namespace of their own, but tests beside this one
    // join peers to it by veth pairs, so its table may list their addresses
    // at any moment: whatever it lists comes once each, never loopback.
    const List listed = ReadArpTable();
    std::set<std::string> seen;
    for (const auto& ip : listed) {
        EXPECT_TRUE(seen.insert(ip).second) << ip << " listed twice";
        EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
        EXPECT_NE(ip.find('.'), std::string::npos) << ip;
    }
}

} // namespace
} // namespace kestrune::scan
