// The storage queries on this host's disks (Wine in CI, which exposes one
// disk: \\.\PhysicalDrive0, with a bus type and no vendor or product).

#include "sysinfo/storage_properties_windows.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "os/process.h"
#include "sysinfo/child_processes_windows.h"
#include "sysinfo/collectors.h"
#include "testing/wine.h"
#include "testing/debug_lines.h"

namespace kestrune::sysinfo {
namespace {

TEST(StorageDevices, EveryListedDiskAnswersThroughAHandleWithoutRights) {
    auto numbers = physicalDriveNumbers();
    ASSERT_TRUE(numbers) << numbers.error();
    ASSERT_FALSE(numbers->empty());
    EXPECT_TRUE(std::is_sorted(numbers->begin(), numbers->end()));

    auto devices = readStorageDevices();
    ASSERT_TRUE(devices) << devices.error();
    ASSERT_FALSE(devices->empty());
    for (const auto& device : devices.value()) {
        EXPECT_NE(std::find(numbers->begin(), numbers->end(), device.number), numbers->end()) << device.number;
    }

    const auto missing = readStorageDevice(numbers->back() + 1);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("open PhysicalDrive"), std::string::npos) << missing.error();
}

TEST(StorageDevices, ReportedWithoutAnyTool) {
    ChildProcessCounter children;
    protocol::SystemReport report;
    collectPhysicalDisks(report);
    const auto& disks = report.PhysicalDisks;
    EXPECT_EQ(children.started(), 0u);
    ASSERT_FALSE(disks.empty());
    for (const auto& disk : disks) {
        EXPECT_FALSE(disk.Model.empty());
        EXPECT_EQ(disk.Name, disk.Model);
        EXPECT_FALSE(disk.Interface.empty());
        EXPECT_FALSE(disk.MediaType.empty());
    }
    if (testing::underWine()) {
        // Wine's disk has no text of its own; its size comes from the
        // geometry, since the length needs read access.
        EXPECT_EQ(disks[0].Name, "PhysicalDrive0");
        EXPECT_EQ(disks[0].Interface, "SCSI");
        EXPECT_EQ(disks[0].MediaType, "Unspecified");
        EXPECT_GT(disks[0].Size, 0);
    }
}

TEST(StorageDevices, FailedQueriesFallBackToTheTools) {
    ChildProcessCounter children;
    std::vector<std::string> lines;
    std::vector<protocol::SystemReportPhysicalDisk> disks;
    const testing::DebugLinesForTest debugLines; // the fallback says why on a debug line
    {
        base::LogCapture capture([&](std::string_view line) { lines.emplace_back(line); });
        disks = physicalDisksPreferring(
            [] { return base::Result<std::vector<StorageDeviceFacts>>(base::Error{"list device names: error 5"}); },
            [](std::string_view name, const std::vector<std::string>& args) { return os::runSystemTool(name, args); });
    }
    // PowerShell ran (and wmic after it wherever PowerShell names no disk).
    EXPECT_GE(children.started(), 1u);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("debug: physical disks: list device names: error 5"), std::string::npos) << lines[0];
    for (const auto& disk : disks) {
        EXPECT_FALSE(disk.Model.empty());
    }
}

} // namespace
} // namespace kestrune::sysinfo
