#include "sysinfo/collector.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/host_info.h"

namespace kestrune::sysinfo {
namespace {

TEST(CollectSystemReport, IdentityOfThisHost) {
    const auto report = CollectSystemReport();
    auto name = host::hostName();
    ASSERT_TRUE(name.ok()) << name.error();
    EXPECT_EQ(report.ComputerName, name.value().empty() ? "unknown" : name.value());
    EXPECT_GT(report.Uptime, 0u);
    EXPECT_TRUE(report.ProtocolVer.empty());
    EXPECT_TRUE(report.ExternalIP.empty());
    EXPECT_TRUE(report.LocalIPv4s.empty());
}

TEST(CollectSystemReport, ConcurrentReportsAreIndependent) {
    constexpr int kThreads = 8;
    // Sized before the threads start: each one writes its own element and nothing reallocates, so
    // no lock is needed.
    std::vector<protocol::SystemReport> reports(kThreads);
    {
        // The jthreads join when this block ends, so all reports are complete before they are
        // read.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&reports, i] { reports[static_cast<std::size_t>(i)] = CollectSystemReport(); });
        }
    }
    for (const auto& report : reports) {
        EXPECT_EQ(report.ComputerName, reports[0].ComputerName);
        EXPECT_EQ(report.Domain, reports[0].Domain);
        EXPECT_EQ(report.Workgroup, reports[0].Workgroup);
        EXPECT_EQ(report.UserName, reports[0].UserName);
        EXPECT_GT(report.Uptime, 0u);
    }
    reports[1].ComputerName = "changed";
    EXPECT_NE(reports[0].ComputerName, "changed");
}

} // namespace
} // namespace kestrune::sysinfo
