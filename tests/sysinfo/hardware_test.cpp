/*
 * Feeds made-up facts to the functions that build the processor, memory and disk parts of a
 * report, so their fallback rules are tested without depending on the machine. A fact is passed as
 * a value or an Error, and the tests check which failures blank a field, switch to another source
 * or drop an entry. The disk tests follow an absent list through to the encoded message. The last
 * test alone asks the real machine.
 */
#include "sysinfo/hardware.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "protocol/codec.h"

namespace kestrune::sysinfo {
namespace {

using base::Error;

TEST(CPURecord, FallbackRules) {
    struct Case {
        const char* name;
        CPUFacts facts;
        protocol::SystemReportCPU cpu;
    };
    const std::vector<host::ProcessorRecord> padded = {{"  Ryzen 7 5800X  "}, {"second"}};
    std::vector<Case> cases;
    cases.push_back({"every fact", {padded, std::int64_t{8}, std::int64_t{16}}, {"  Ryzen 7 5800X  ", 8, 16}});
    cases.push_back(
        {"no records: registry name", {Error{"timed out"}, std::int64_t{4}, std::int64_t{8}}, {"Registry CPU", 4, 8}});
    cases.push_back({"empty records: registry name",
                     {std::vector<host::ProcessorRecord>{}, std::int64_t{4}, std::int64_t{8}},
                     {"Registry CPU", 4, 8}});
    // A core count of 0 is treated like a failed one. The thread count is then replaced as well,
    // even though 16 was read, so both become 6 and there are never fewer threads than cores. The
    // reverse does not hold: in the last case a failed thread count stays 0 beside 4 good cores.
    cases.push_back({"zero cores: both from the process count",
                     {padded, std::int64_t{0}, std::int64_t{16}},
                     {"  Ryzen 7 5800X  ", 6, 6}});
    cases.push_back(
        {"cores fail: both from the process count", {padded, Error{"x"}, Error{"y"}}, {"  Ryzen 7 5800X  ", 6, 6}});
    cases.push_back({"threads fail: stay 0", {padded, std::int64_t{4}, Error{"y"}}, {"  Ryzen 7 5800X  ", 4, 0}});
    for (const auto& c : cases) {
        const auto cpu = cpuFrom(
            c.facts, [] { return std::string("Registry CPU"); }, [] { return std::int64_t{6}; });
        EXPECT_EQ(cpu.Model, c.cpu.Model) << c.name;
        EXPECT_EQ(cpu.Cores, c.cpu.Cores) << c.name;
        EXPECT_EQ(cpu.Threads, c.cpu.Threads) << c.name;
    }
}

TEST(RAMRecord, TotalsInMiBAndModulesWhateverTheTotals) {
    const std::vector<protocol::SystemReportRAMModule> modules = {{"Kingston", "KF", 8192, 3200, "DDR4", "DIMM 1"}};
    // The total is one byte short of 16385 MiB and must round down to 16384; the 5 spare bytes of
    // the available memory vanish in the same way.
    auto ram = ramFrom(host::MemoryStatus{(16ull << 30) + 1048575, (3ull << 30) + 5}, modules);
    EXPECT_EQ(ram.TotalMib, 16384);
    EXPECT_EQ(ram.AvailableMib, 3072);
    EXPECT_EQ(ram.Modules.size(), 1u);
    ram = ramFrom(Error{"GlobalMemoryStatusEx: error 5"}, modules);
    EXPECT_EQ(ram.TotalMib, 0);
    EXPECT_EQ(ram.AvailableMib, 0);
    EXPECT_EQ(ram.Modules.size(), 1u);
}

TEST(DiskList, ReadableDrivesListedWhateverFails) {
    const std::map<std::string, base::Result<host::VolumeUsage>> usage = {
        {"C:", host::VolumeUsage{500ull << 30, 100ull << 30}},
        {"D:", host::VolumeUsage{0, 0}},
        {"E:", Error{"GetDiskFreeSpaceExW E:: error 21"}},
        {"F:", host::VolumeUsage{4096, 1024}},
    };
    auto reader = [&](const std::string& mount) -> base::Result<host::VolumeUsage> { return usage.at(mount); };
    host::PartitionList list;
    // Of these five entries two remain. D: has a total of 0, E: cannot be read, and the second C:
    // repeats a drive already listed. The reader looks mounts up with at(), which throws for an
    // unknown name, so a drive added here needs an entry in usage too.
    list.partitions = {
        {"C:", "C:", "NTFS"}, {"D:", "D:", "NTFS"}, {"E:", "E:", "UDF"}, {"F:", "F:", "FAT32"}, {"C:", "C:", "NTFS"}};
    // One fixed drive that could not be read: the others are still listed.
    list.error = Error{"GetVolumeInformationW G:: error 1005"};
    const auto disks = disksFrom(list, reader);
    ASSERT_TRUE(disks);
    ASSERT_EQ(disks->size(), 2u);
    EXPECT_EQ((*disks)[0].Path, "C:");
    EXPECT_EQ((*disks)[0].FS, "NTFS");
    EXPECT_EQ((*disks)[0].Total, 500ll << 30);
    EXPECT_EQ((*disks)[0].Free, 100ll << 30);
    EXPECT_EQ((*disks)[1].Path, "F:");
}

// No drive to report is an absent list, so the report says "disks":null
// rather than []; whatever the reason no drive qualified.
TEST(DiskList, AbsentWhenNoDriveQualifies) {
    const std::map<std::string, base::Result<host::VolumeUsage>> usage = {
        {"D:", host::VolumeUsage{0, 0}},
        {"E:", Error{"GetDiskFreeSpaceExW E:: error 21"}},
    };
    auto reader = [&](const std::string& mount) -> base::Result<host::VolumeUsage> { return usage.at(mount); };
    struct Case {
        const char* name;
        host::PartitionList partitions;
    };
    host::PartitionList failed;
    failed.error = Error{"GetLogicalDriveStringsW: error 5"};
    host::PartitionList unusable;
    unusable.partitions = {{"D:", "D:", "NTFS"}, {"E:", "E:", "UDF"}};
    host::PartitionList unusableAndUnreadable = unusable;
    unusableAndUnreadable.error = Error{"GetVolumeInformationW G:: error 1005"};
    for (const auto& c : {Case{"listing failed", failed}, Case{"no drive listed", {}},
                          Case{"every drive empty or unreadable", unusable},
                          Case{"the rest could not be listed", unusableAndUnreadable}}) {
        const auto disks = disksFrom(c.partitions, reader);
        // The message dereferences disks, which is empty when the check passes. That works because
        // GoogleTest evaluates the streamed text only when the expectation fails.
        EXPECT_FALSE(disks) << c.name << ": " << disks->size() << " drives";
        protocol::AgentToServerMessage message;
        message.Type = "system_info_report";
        message.SystemReport.emplace().Disks = disks;
        const auto wire = protocol::encodeMessage(message);
        ASSERT_TRUE(wire.ok()) << wire.error();
        // The commas on both sides tie the match to a whole member between two others. It proves
        // that the encoder writes the key with null instead of leaving it out.
        EXPECT_NE(wire->find(R"(,"disks":null,)"), std::string::npos) << c.name << ": " << *wire;
    }
}

TEST(HostFacts, CountsOfThisMachine) {
    EXPECT_GT(getLogicalProcessorCount(), 0);
    EXPECT_EQ(getLogicalProcessorCount(), getLogicalProcessorCount());
}

} // namespace
} // namespace kestrune::sysinfo
