/*
 * Collects one full system report on the machine that runs the test and checks that its fields are
 * plausible, since exact values differ between hosts. The checks are limits and relations, such as
 * free space not above the total. The operating system part branches on the agent's platform, and
 * on Windows a helper also checks the form of the version text.
 */
#include <string>

#include <gtest/gtest.h>

#include "host/host_info.h"
#include "sysinfo/collector.h"

namespace kestrune::sysinfo {
namespace {

// "a.b.c.d Build c.d", every part a decimal number.
bool isWindowsVersionText(const std::string& text) {
    const auto build = text.find(" Build ");
    if (build == std::string::npos) {
        return false;
    }
    // An empty part fails, so "1..2" is refused, and the number of parts must match count exactly.
    auto numbers = [](const std::string& part, int count) {
        int seen = 0;
        std::size_t start = 0;
        for (;;) {
            const auto dot = part.find('.', start);
            const std::string number = part.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
                return false;
            }
            ++seen;
            if (dot == std::string::npos) {
                return seen == count;
            }
            start = dot + 1;
        }
    };
    const std::string head = text.substr(0, build);
    const std::string tail = text.substr(build + 7);
    // Despite its name, this is the position of the second dot. In "10.0.19045.3803" it is 4, so
    // the text after it is "19045.3803", which must equal the tail. The substr is reached only
    // after the head has proved to have four parts.
    const auto third = head.find('.', head.find('.') + 1);
    return numbers(head, 4) && numbers(tail, 2) && head.substr(third + 1) == tail;
}

TEST(HardwareReport, FieldsThisHostHas) {
    const auto report = CollectSystemReport();
    EXPECT_EQ(report.OS.Arch, "amd64");
    if (std::string(host::agentPlatform()) == "windows") {
        EXPECT_EQ(report.OS.Name, "windows");
        EXPECT_TRUE(isWindowsVersionText(report.OS.Version)) << report.OS.Version;
        EXPECT_FALSE(report.OS.Root.empty());
    } else {
        // The distribution's own name, or the family where it names none.
        EXPECT_FALSE(report.OS.Name.empty());
        EXPECT_FALSE(report.OS.Version.empty());
    }
    EXPECT_FALSE(report.CPU.Model.empty());
    EXPECT_GT(report.CPU.Cores, 0);
    EXPECT_GE(report.CPU.Threads, report.CPU.Cores);
    EXPECT_GT(report.RAM.TotalMib, 0);
    EXPECT_GT(report.RAM.AvailableMib, 0);
    EXPECT_LE(report.RAM.AvailableMib, report.RAM.TotalMib);
    ASSERT_TRUE(report.Disks.has_value());
    ASSERT_FALSE(report.Disks->empty());
    for (const auto& disk : *report.Disks) {
        EXPECT_FALSE(disk.Path.empty());
        EXPECT_FALSE(disk.FS.empty()) << disk.Path;
        EXPECT_GT(disk.Total, 0) << disk.Path;
        EXPECT_LE(disk.Free, disk.Total) << disk.Path;
    }
}

} // namespace
} // namespace kestrune::sysinfo
