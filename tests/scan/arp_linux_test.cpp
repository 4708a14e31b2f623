#include "scan/arp.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <cstdlib>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/paths.h"

namespace kestrune::scan {
namespace {

using List = std::vector<std::string>;

std::string fixturePath(const std::string& name) { return testing::sourcePath("tests/fixtures/arp/" + name); }

TEST(ReadArpTableLinux, TheKernelsTableAndNothingWhenItCannotBeRead) {
    struct Case {
        const char* name;
        std::string procPath;
        List expected;
    };
    const std::vector<Case> cases = {
        {"two interfaces", fixturePath("linux_proc-net-arp_2ifaces.txt"), {"192.0.2.21", "192.0.2.20"}},
        {"incomplete entries left out",
         fixturePath("linux_proc-net-arp_incomplete-stale-permanent.txt"),
         {"192.0.2.31", "192.0.2.32", "192.0.2.30"}},
        {"no table: nothing", "/nonexistent/proc/net/arp", {}},
    };
    for (const auto& c : cases) {
        ArpSource source;
        source.procArpPath = c.procPath;
        EXPECT_EQ(ReadArpTable(source), c.expected) << c.name;
    }
}

// The table is read from the kernel and never through a tool: an "arp" first
// on the path that would hang is never started.
TEST(ReadArpTableLinux, NeverRunsATool) {
    const std::string dir = testing::makeTempDir();
    const std::string marker = dir + "/ran";
    const std::string arp = dir + "/arp";
    std::ofstream(arp) << "#!/bin/sh\ntouch " << marker << "\nexec sleep 600\n";
    ::chmod(arp.c_str(), 0755);
    const char* path = std::getenv("PATH");
    const std::string saved = path != nullptr ? path : "";
    ::setenv("PATH", (dir + ":" + saved).c_str(), 1);
    ArpSource source;
    source.procArpPath = fixturePath("linux_proc-net-arp_2ifaces.txt");
    EXPECT_EQ(ReadArpTable(source), (List{"192.0.2.21", "192.0.2.20"}));
    (void)ReadArpTable();
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ReadArpTableLinux, DefaultSourceIsTheKernelTable) {
    const ArpSource source = defaultArpSource();
    EXPECT_EQ(source.procArpPath, "/proc/net/arp");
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
