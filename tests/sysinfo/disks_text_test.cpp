#include "sysinfo/disk_text.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/paths.h"

namespace kestrune::sysinfo {
namespace {

using protocol::SystemReportPhysicalDisk;

std::string fixture(const std::string& name) {
    return testing::readFile(testing::sourcePath("tests/fixtures/disks/" + name));
}

// Reduces the disks to one field, so a single comparison covers their number and order as well.
std::vector<std::string> models(const std::vector<SystemReportPhysicalDisk>& disks) {
    std::vector<std::string> out;
    for (const auto& d : disks) {
        out.push_back(d.Model);
    }
    return out;
}

TEST(PowerShellDisks, DocumentedShapes) {
    const auto bare = physicalDisksFromPowerShell(fixture("dell-latitude-7480_get-physicaldisk_bare-object.json"));
    // ConvertTo-Json prints a single disk as a bare object without array brackets, so the parser
    // has to accept both forms.
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_EQ(bare[0].Name, "PC300 NVMe SK hynix 512GB");
    EXPECT_EQ(bare[0].Model, "PC300 NVMe SK hynix 512GB");
    EXPECT_EQ(bare[0].Size, 512110190592);
    EXPECT_EQ(bare[0].MediaType, ""); // numeric codes are not translated
    EXPECT_EQ(bare[0].Interface, "");
    EXPECT_EQ(bare[0].Serial, "");

    const auto named = physicalDisksFromPowerShell(fixture("two-disks_get-physicaldisk_enum-names.json"));
    ASSERT_EQ(named.size(), 2u);
    EXPECT_EQ(named[0].MediaType, "SSD");
    EXPECT_EQ(named[0].Interface, "NVMe");
    EXPECT_EQ(named[1].Model, "VBOX HARDDISK");
    EXPECT_EQ(named[1].Size, 53687091200);
    EXPECT_EQ(named[1].Interface, "SATA");
}

TEST(PowerShellDisks, EdgeCases) {
    struct Case {
        const char* name;
        std::string output;
        std::vector<std::string> models;
        std::vector<std::int64_t> sizes;
    };
    const std::vector<Case> cases = {
        {"empty array", "[]\r\n", {}, {}},
        {"nothing printed", " \r\n", {}, {}},
        {"friendly name empty, null or missing",
         R"([{"FriendlyName":"","Size":1},{"FriendlyName":null,"Size":2},{"Size":3},{"FriendlyName":"D","Size":4}])",
         {"D"},
         {4}},
        {"negative and quoted sizes",
         R"([{"FriendlyName":"A","Size":-5},{"FriendlyName":"B","Size":"512"}])",
         {"A", "B"},
         {0, 0}},
        {"escaped quote cuts the name", R"({"FriendlyName":"Disk \"X\"","Size":7})", {"Disk \\"}, {7}},
        // The object is cut at the brace, so the name loses its closing quote.
        {"closing brace inside a name", R"([{"FriendlyName":"A}","Size":1},{"FriendlyName":"B","Size":2}])", {}, {}},
        {"opening brace inside a name", R"([{"FriendlyName":"A{","Size":1},{"FriendlyName":"B","Size":2}])", {}, {}},
    };
    for (const auto& c : cases) {
        const auto disks = physicalDisksFromPowerShell(c.output);
        EXPECT_EQ(models(disks), c.models) << c.name;
        std::vector<std::int64_t> sizes;
        for (const auto& d : disks) {
            sizes.push_back(d.Size);
        }
        EXPECT_EQ(sizes, c.sizes) << c.name;
    }
}

TEST(WmicDisks, RealOutputs) {
    const auto one = physicalDisksFromWMIC(
        toolOutputText(fixture("dell-latitude-7480_nvme_Win32_DiskDrive_format-list.utf16le.txt")));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].Name, "PC300 NVMe SK hynix 512GB");
    EXPECT_EQ(one[0].Model, "PC300 NVMe SK hynix 512GB");
    EXPECT_EQ(one[0].Size, 512105932800);
    EXPECT_EQ(one[0].MediaType, "Fixed hard disk media");
    EXPECT_EQ(one[0].Interface, "SCSI");

    const auto two = physicalDisksFromWMIC(
        toolOutputText(fixture("win7-fr_virtualbox-ide+hyperv-vhd_Win32_DiskDrive_format-list.utf16le.txt")));
    EXPECT_EQ(models(two),
              (std::vector<std::string>{"VBOX HARDDISK ATA Device", "Msft Virtual Disk SCSI Disk Device"}));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].Interface, "IDE");
    EXPECT_EQ(two[1].Size, 98703360);

    // CRLF line ends throughout: every record is still its own disk.
    const auto many = physicalDisksFromWMIC(
        toolOutputText(fixture("win2008_vmware-15disks_Win32_DiskDrive_format-list.utf16le.txt")));
    ASSERT_EQ(many.size(), 16u); // Index 0 to 15, despite the file's name
    EXPECT_EQ(many[0].Size, 10733990400);
    EXPECT_EQ(many[5].Size, 53686402560);
    EXPECT_EQ(many[13].Size, 5362882650);
}

TEST(WmicDisks, EdgeCases) {
    struct Case {
        const char* name;
        std::string output;
        std::vector<SystemReportPhysicalDisk> disks;
    };
    const std::vector<Case> cases = {
        {"two blocks",
         "Model=A\nSize=10\n\nModel=B\nSize=20\n",
         {{"A", "A", 10, "", "", ""}, {"B", "B", 20, "", "", ""}}},
        {"pipe line ends (CR CR LF)",
         "\r\r\n\r\r\nInterfaceType=IDE\r\r\nModel=A\r\r\n\r\r\n\r\r\nModel=B\r\r\n",
         {{"A", "A", 0, "", "IDE", ""}, {"B", "B", 0, "", "", ""}}},
        {"equals sign inside a value",
         "Model=Disk=1=x\nMediaType = Fixed = media \n",
         {{"Disk=1=x", "Disk=1=x", 0, "Fixed = media", "", ""}}},
        {"later line wins within a block", "Model=A\nModel=B\n", {{"B", "B", 0, "", "", ""}}},
        {"block without a model", "Size=5\nMediaType=x\n\nModel=C\n", {{"C", "C", 0, "", "", ""}}},
        {"sizes: negative kept, junk ignored",
         "Model=A\nSize=-7\n\nModel=B\nSize=12abc\n\nModel=C\nSize=+9\n",
         {{"A", "A", -7, "", "", ""}, {"B", "B", 0, "", "", ""}, {"C", "C", 9, "", "", ""}}},
        {"keys are case-sensitive, lines without = ignored", "model=a\nModel=A\nnoise\n", {{"A", "A", 0, "", "", ""}}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) {
        const auto disks = physicalDisksFromWMIC(c.output);
        ASSERT_EQ(disks.size(), c.disks.size()) << c.name;
        for (std::size_t i = 0; i < disks.size(); ++i) {
            EXPECT_EQ(disks[i].Name, c.disks[i].Name) << c.name;
            EXPECT_EQ(disks[i].Model, c.disks[i].Model) << c.name;
            EXPECT_EQ(disks[i].Size, c.disks[i].Size) << c.name;
            EXPECT_EQ(disks[i].MediaType, c.disks[i].MediaType) << c.name;
            EXPECT_EQ(disks[i].Interface, c.disks[i].Interface) << c.name;
        }
    }
}

TEST(ToolOutput, DecodesUTF16AndPassesOtherBytes) {
    EXPECT_EQ(toolOutputText(std::string("\xFF\xFE"
                                         "A\0=\0\xE9\0",
                                         8)),
              "A=\xC3\xA9");
    EXPECT_EQ(toolOutputText(std::string("M\0o\0d\0e\0l\0", 10)), "Model");
    EXPECT_EQ(toolOutputText("Model=A\r\n"), "Model=A\r\n");
    EXPECT_EQ(toolOutputText(""), "");
}

// Runs nothing: answers by tool name, remembering what was asked.
struct ScriptedTools {
    // A tool that is not in the map answers with an error, as if it were not installed.
    std::map<std::string, base::Result<std::string>> answers;
    std::vector<std::string> asked;
    // The returned function holds a pointer to this object, so the object must outlive it and must
    // not be moved meanwhile.
    ToolRunner runner() {
        return [this](std::string_view name, const std::vector<std::string>& args) -> base::Result<std::string> {
            // Keeps only the last argument, which is enough to identify the command; `args` must
            // not be empty.
            asked.push_back(std::string(name) + " " + args.back());
            auto it = answers.find(std::string(name));
            return it == answers.end() ? base::Result<std::string>(base::Error{"not installed"}) : it->second;
        };
    }
};

TEST(PhysicalDisks, PowerShellThenWmic) {
    const std::string ps = R"({"FriendlyName":"PS","Size":1})";
    const std::string wmic = "Model=WMIC\r\nSize=2\r\n";
    struct Case {
        const char* name;
        std::map<std::string, base::Result<std::string>> answers;
        std::vector<std::string> models;
        std::size_t runs;
    };
    // `runs` counts the tools asked. It is 1 only where PowerShell names a disk, so wmic must not
    // be started then. Failure, empty output, an empty array and a disk without a name all lead to
    // the second tool.
    const std::vector<Case> cases = {
        {"PowerShell answers", {{"powershell", ps}, {"wmic", wmic}}, {"PS"}, 1},
        {"PowerShell fails", {{"powershell", base::Error{"exit 1"}}, {"wmic", wmic}}, {"WMIC"}, 2},
        {"PowerShell prints nothing (a stub)", {{"powershell", std::string()}, {"wmic", wmic}}, {"WMIC"}, 2},
        {"empty array", {{"powershell", std::string("[]")}, {"wmic", wmic}}, {"WMIC"}, 2},
        {"no disk with a name", {{"powershell", std::string(R"({"Size":1})")}, {"wmic", wmic}}, {"WMIC"}, 2},
        {"both fail", {}, {}, 2},
    };
    for (const auto& c : cases) {
        // New for each case, so `asked` starts out empty.
        ScriptedTools tools{c.answers, {}};
        EXPECT_EQ(models(physicalDisksWith(tools.runner())), c.models) << c.name;
        EXPECT_EQ(tools.asked.size(), c.runs) << c.name;
    }
    // With no PowerShell answer both tools are asked, so one run pins both commands and their
    // order.
    ScriptedTools tools{{{"wmic", wmic}}, {}};
    (void)physicalDisksWith(tools.runner());
    EXPECT_EQ(tools.asked, (std::vector<std::string>{
                               "powershell Get-PhysicalDisk | Select-Object FriendlyName,MediaType,BusType,Size | "
                               "ConvertTo-Json -Compress",
                               "wmic /format:list"}));
}

} // namespace
} // namespace kestrune::sysinfo
