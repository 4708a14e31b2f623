#include "sysinfo/storage_properties.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "testing/paths.h"
#include "testing/debug_lines.h"

namespace kestrune::sysinfo {
namespace {

using protocol::SystemReportPhysicalDisk;

TEST(StorageBusTypeName, EveryValueGetPhysicalDiskNames) {
    const std::map<std::uint32_t, std::string> cases = {
        {0, "Unknown"},
        {1, "SCSI"},
        {2, "ATAPI"},
        {3, "ATA"},
        {4, "1394"},
        {5, "SSA"},
        {6, "Fibre Channel"},
        {7, "USB"},
        {8, "RAID"},
        {9, "iSCSI"},
        {10, "SAS"},
        {11, "SATA"},
        {12, "SD"},
        {13, "MMC"},
        {14, "Virtual"},
        {15, "File Backed Virtual"},
        {16, "Storage Spaces"},
        {17, "NVMe"},
        {18, "SCM"},
        {19, "UFS"},
        // Values the cmdlet has no name for.
        {20, "Unknown"},
        {21, "Unknown"},
        {0x7F, "Unknown"},
        {0xFFFFFFFF, "Unknown"},
    };
    for (const auto& [value, name] : cases) {
        EXPECT_EQ(storageBusTypeName(value), name) << value;
    }
}

TEST(StorageMediaTypeName, FromTheSeekPenalty) {
    EXPECT_EQ(storageMediaTypeName(true), "HDD");
    EXPECT_EQ(storageMediaTypeName(false), "SSD");
    // A missing seek penalty has to stay distinct from false; folding the two together would
    // report such a disk as an SSD.
    EXPECT_EQ(storageMediaTypeName(std::nullopt), "Unspecified");
}

TEST(StorageModelName, VendorAndProductAsTheFriendlyName) {
    struct Case {
        const char* vendor;
        const char* product;
        std::uint32_t number;
        const char* name;
    } cases[] = {
        {"NVMe    ", "PC300 NVMe SK hynix 512GB", 0, "PC300 NVMe SK hynix 512GB"},
        {"nvme", "KXG50ZNV512G NVMe TOSHIBA 512GB", 0, "KXG50ZNV512G NVMe TOSHIBA 512GB"},
        {"ATA     ", "VBOX HARDDISK   ", 0, "VBOX HARDDISK"},
        {"", "VBOX HARDDISK", 0, "VBOX HARDDISK"},
        {"VMware  ", "Virtual disk    ", 3, "VMware Virtual disk"},
        {"Msft    ", "Virtual Disk    ", 1, "Msft Virtual Disk"},
        {"WD      ", "My Passport 0820", 2, "WD My Passport 0820"},
        {"Samsung ", "Samsung SSD 860 EVO 500GB", 0, "Samsung SSD 860 EVO 500GB"},
        {"SAMSUNG", "samsung", 0, "samsung"},
        {"WD", "WDC WD10EZEX-08WN4A0", 0, "WD WDC WD10EZEX-08WN4A0"},
        {"Generic-", "", 4, "Generic-"},
        {"        ", "  ", 0, "PhysicalDrive0"},
        {"", "", 12, "PhysicalDrive12"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(storageModelName(c.vendor, c.product, c.number), c.name)
            << '"' << c.vendor << "\" \"" << c.product << '"';
    }
}

// STORAGE_DEVICE_DESCRIPTOR bytes with the texts after the fixed part.
std::vector<std::uint8_t> descriptor(std::uint32_t busType, const std::string& vendor, const std::string& product) {
    // The fixed part takes 40 bytes, so the first text lands at offset 40. For vendor "NVMe" and
    // product "PC300" the vendor sits at 40, the product at 45, and the total is 51 bytes with
    // both terminators.
    std::vector<std::uint8_t> bytes(40, 0);
    auto put = [&](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            // Little-endian, lowest byte first: 17 becomes 0x11, 0, 0, 0. The tests below rely on
            // this when they patch a single byte of a field.
            bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    };
    auto append = [&](const std::string& text) -> std::uint32_t {
        if (text.empty()) {
            // Offset 0 marks a text as absent, and no bytes are added for it.
            return 0;
        }
        const auto at = static_cast<std::uint32_t>(bytes.size());
        bytes.insert(bytes.end(), text.begin(), text.end());
        bytes.push_back(0);
        return at;
    };
    // Offsets 12, 16 and 28 hold the vendor offset, product offset and bus type.
    put(12, append(vendor));
    put(16, append(product));
    put(28, busType);
    put(0, 40);
    // The total size goes in last, because the texts appended above determine it.
    put(4, static_cast<std::uint32_t>(bytes.size()));
    return bytes;
}

TEST(StorageDeviceDescriptor, ReadsVendorProductAndBus) {
    // What Wine's \\.\PhysicalDrive0 answers: a bus type and no text.
    const std::vector<std::uint8_t> wine = {
        0x28, 0, 0, 0, 0x28, 0, 0, 0, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0,    0, 0, 0, 0,    0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    };
    auto withNoTerminator = descriptor(17, "NVMe", "PC300");
    // The size field still says 51 while 50 bytes remain, so the parser has to stop at the real
    // end of the buffer as well as at a terminator.
    withNoTerminator.pop_back();
    auto beyondItsSize = descriptor(11, "", "VBOX HARDDISK");
    // The true size is 54 (40 plus 13 characters and a terminator), which fits in the low byte, so
    // patching that byte alone is enough. The product starts at 40, exactly where the claimed size
    // ends, and must read as empty.
    beyondItsSize[4] = 40; // the product lies past the size the descriptor gives
    auto offsetOutside = descriptor(7, "WD", "");
    // Moves the product offset from 0 to 240 in a buffer of 43 bytes. Only the product is lost;
    // vendor and bus type must still be read.
    offsetOutside[16] = 0xF0;

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string vendor;
        std::string product;
        std::uint32_t busType;
    } cases[] = {
        {"Wine's disk", wine, "", "", 1},
        {"texts at their offsets", descriptor(7, "WD      ", "My Passport 0820"), "WD      ", "My Passport 0820", 7},
        {"text running to the end", withNoTerminator, "NVMe", "PC300", 17},
        {"text past the descriptor's size", beyondItsSize, "", "", 11},
        {"offset outside the bytes", offsetOutside, "WD", "", 7},
    };
    for (const auto& c : cases) {
        auto fields = parseStorageDeviceDescriptor(c.bytes);
        // Has to be an ASSERT, since the checks below dereference the result.
        ASSERT_TRUE(fields) << c.name << ": " << fields.error();
        EXPECT_EQ(fields->vendor, c.vendor) << c.name;
        EXPECT_EQ(fields->product, c.product) << c.name;
        EXPECT_EQ(fields->busType, c.busType) << c.name;
    }

    auto tooShort = wine;
    // The bus type occupies bytes 28 to 31, so 31 bytes cut off its last byte.
    tooShort.resize(31);
    auto claimsTooLittle = wine;
    // The buffer keeps its 40 bytes, but a claimed size of 8 ends before the bus type, and the
    // claim alone must be enough to reject it.
    claimsTooLittle[4] = 8;
    for (const auto& bytes : {tooShort, claimsTooLittle, std::vector<std::uint8_t>{}}) {
        EXPECT_FALSE(parseStorageDeviceDescriptor(bytes)) << bytes.size() << " bytes";
    }
}

StorageDeviceFacts device(std::uint32_t number, std::string vendor, std::string product, std::uint32_t bus,
                          std::optional<bool> seekPenalty, std::optional<std::int64_t> length) {
    // Initialised by position, so this order has to follow the member order of StorageDeviceFacts.
    return {number, std::move(vendor), std::move(product), bus, seekPenalty, length};
}

std::string describe(const SystemReportPhysicalDisk& d) {
    // Serial comes last, so a record without one ends in " | ", as the expected strings below do.
    return d.Name + " | " + d.Model + " | " + std::to_string(d.Size) + " | " + d.MediaType + " | " + d.Interface +
           " | " + d.Serial;
}

std::vector<std::string> describe(const std::vector<SystemReportPhysicalDisk>& disks) {
    std::vector<std::string> out;
    for (const auto& d : disks) {
        out.push_back(describe(d));
    }
    return out;
}

TEST(PhysicalDisksFrom, EveryFieldAndStorageSpacesLeftOut) {
    // Device 1 has the Storage Spaces bus type and must disappear while the others keep their
    // order. An unknown length becomes size 0, and an unknown seek penalty becomes "Unspecified".
    const auto disks = physicalDisksFrom({
        device(0, "", "", 1, std::nullopt, std::nullopt),
        device(1, "Msft    ", "Storage Space   ", kBusTypeSpaces, false, 1099511627776),
        device(2, "ATA", "ST1000DM010-2EP102", 11, true, 1000204886016),
        device(3, "Generic-", "SD/MMC", 7, std::nullopt, std::nullopt),
    });
    EXPECT_EQ(describe(disks), (std::vector<std::string>{
                                   "PhysicalDrive0 | PhysicalDrive0 | 0 | Unspecified | SCSI | ",
                                   "ST1000DM010-2EP102 | ST1000DM010-2EP102 | 1000204886016 | HDD | SATA | ",
                                   "Generic- SD/MMC | Generic- SD/MMC | 0 | Unspecified | USB | ",
                               }));
}

std::string fixture(const std::string& name) {
    return testing::readFile(testing::sourcePath("tests/fixtures/disks/" + name));
}

TEST(PhysicalDisksFrom, SameRecordsAsGetPhysicalDisk) {
    // The two disks of the PowerShell fixture as the storage queries
    // describe them: storport's NVMe translation names the transport as the
    // vendor, and the virtual SATA disk reports no rotation rate.
    const auto native = physicalDisksFrom({
        device(0, "NVMe    ", "PC300 NVMe SK hynix 512GB", 17, false, 512110190592),
        device(1, "", "VBOX HARDDISK", 11, std::nullopt, 53687091200),
    });
    const auto powerShell = physicalDisksFromPowerShell(fixture("two-disks_get-physicaldisk_enum-names.json"));
    // Guards the comparison below: readFile gives empty text for an unreadable fixture, and the
    // count makes sure two real records were parsed.
    ASSERT_EQ(powerShell.size(), 2u);
    EXPECT_EQ(describe(native), describe(powerShell));
}

// Runs nothing: answers by tool name, remembering what was asked.
struct ScriptedTools {
    std::map<std::string, base::Result<std::string>> answers;
    std::vector<std::string> asked;
    ToolRunner runner() {
        // Captures this, so the ScriptedTools object must outlive the runner it hands out.
        return [this](std::string_view name, const std::vector<std::string>&) -> base::Result<std::string> {
            // Recorded before the lookup, so a tool that turns out to be missing still counts as
            // asked.
            asked.emplace_back(name);
            auto it = answers.find(std::string(name));
            return it == answers.end() ? base::Result<std::string>(base::Error{"not installed"}) : it->second;
        };
    }
};

TEST(PhysicalDisksPreferring, ToolsOnlyWhenTheQueriesGiveNoDisk) {
    using Devices = base::Result<std::vector<StorageDeviceFacts>>;
    const std::string ps = R"({"FriendlyName":"From PowerShell","Size":1})";
    struct Case {
        const char* name;
        Devices devices;
        std::map<std::string, base::Result<std::string>> tools;
        std::vector<std::string> models;
        std::vector<std::string> asked;
        const char* logged; // nullptr: nothing
    } cases[] = {
        {"disks answer",
         Devices(std::vector{device(0, "", "VBOX HARDDISK", 11, std::nullopt, 5)}),
         {{"powershell", ps}},
         {"VBOX HARDDISK"},
         {},
         nullptr},
        {"listing fails",
         Devices(base::Error{"list device names: error 5"}),
         {{"powershell", ps}},
         {"From PowerShell"},
         {"powershell"},
         "list device names: error 5"},
        {"no disk answers",
         Devices(base::Error{"no disk answered (open PhysicalDrive0: error 5)"}),
         {{"wmic", std::string("Model=From wmic\r\n")}},
         {"From wmic"},
         {"powershell", "wmic"},
         "no disk answered"},
        {"nothing listed",
         Devices(std::vector<StorageDeviceFacts>{}),
         {{"powershell", ps}},
         {"From PowerShell"},
         {"powershell"},
         "no disk answered"},
        {"only a Storage Spaces disk",
         Devices(std::vector{device(1, "Msft", "Storage Space", kBusTypeSpaces, false, 9)}),
         {{"powershell", ps}},
         {"From PowerShell"},
         {"powershell"},
         "only Storage Spaces disks answered"},
        {"queries and tools fail",
         Devices(base::Error{"no PhysicalDrive device listed"}),
         {},
         {},
         {"powershell", "wmic"},
         "no PhysicalDrive device listed"},
    };
    for (auto& c : cases) {
        ScriptedTools tools{c.tools, {}};
        std::vector<std::string> lines;
        const testing::DebugLinesForTest debugLines; // the fallback says why on a debug line
        std::vector<std::string> models;
        {
            base::LogCapture capture([&](std::string_view line) { lines.emplace_back(line); });
            for (const auto& disk : physicalDisksPreferring([&] { return c.devices; }, tools.runner())) {
                models.push_back(disk.Model);
            }
        }
        EXPECT_EQ(models, c.models) << c.name;
        EXPECT_EQ(tools.asked, c.asked) << c.name;
        if (c.logged == nullptr) {
            EXPECT_TRUE(lines.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_NE(lines[0].find("debug: physical disks: "), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
    }
}

} // namespace
} // namespace kestrune::sysinfo
