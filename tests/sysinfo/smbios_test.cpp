#include "sysinfo/smbios.h"

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/paths.h"

namespace kestrune::sysinfo {
namespace {

using Bytes = std::vector<std::uint8_t>;
using protocol::SystemReportRAMModule;

// Little-endian, low byte first, as SMBIOS stores its numbers. There is no bounds check: the
// caller must have made room for both bytes.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Low byte first again: 0x80010000 is stored as 00 00 01 80.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

// Each string ends in a zero and one more zero closes the set, so {"A"} gives 'A' 0 0.
Bytes stringSet(const std::vector<std::string>& strings) {
    Bytes out;
    for (const auto& s : strings) {
        out.insert(out.end(), s.begin(), s.end());
        out.push_back(0);
    }
    // An empty set is still two zeroes; without this one it would have only the closing zero.
    if (strings.empty()) {
        out.push_back(0);
    }
    out.push_back(0);
    return out;
}

// Settings for a type 17 structure. The three string fields hold numbers that count from 1 into
// the string set, with 0 for no string. A shorter length leaves out the fields that no longer fit.
struct Device {
    std::size_t length = 0x28;
    std::uint16_t size = 0;
    std::uint8_t type = 0;
    std::uint16_t speed = 0;
    std::uint8_t locator = 0;
    std::uint8_t manufacturer = 0;
    std::uint8_t partNumber = 0;
    std::uint32_t extendedSize = 0;
};

// Writes each field only if the declared length covers it, which is how the tests produce short
// structures. The length must be at least 2 for the type and length bytes themselves. The handle
// at offsets 2 and 3 stays zero.
Bytes type17Area(const Device& d) {
    Bytes area(d.length, 0);
    area[0] = 17;
    area[1] = static_cast<std::uint8_t>(d.length);
    // The size takes bytes 0x0C and 0x0D, so 0x0E is the smallest length that holds it.
    if (d.length >= 0x0E) {
        put16(area, 0x0C, d.size);
    }
    // The part number at 0x1A is the last of these fields, which makes 27 bytes the shortest
    // complete group. At length 26 the locator, type and speed are left at zero as well.
    if (d.length >= 27) {
        area[0x10] = d.locator;
        area[0x12] = d.type;
        put16(area, 0x15, d.speed);
        area[0x17] = d.manufacturer;
        area[0x1A] = d.partNumber;
    }
    // The extended size fills 0x1C to 0x1F. A structure of length 0x1C ends just before it.
    if (d.length >= 0x20) {
        put32(area, 0x1C, d.extendedSize);
    }
    return area;
}

// One structure: formatted area then string set.
Bytes structure(Bytes area, const std::vector<std::string>& strings) {
    const Bytes set = stringSet(strings);
    area.insert(area.end(), set.begin(), set.end());
    return area;
}

// A structure that is not a memory device. Its length byte must match the 8 bytes of the area, or
// a walk would look for the strings in the wrong place.
Bytes other(std::uint8_t type, std::vector<std::string> strings = {}) {
    Bytes area(8, 0);
    area[0] = type;
    area[1] = 8;
    return structure(area, strings);
}

// Joins the structures with nothing in between. The end marker is not added; a test that wants one
// passes kEnd.
Bytes table(const std::vector<Bytes>& structures) {
    Bytes out;
    for (const auto& s : structures) {
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

// Strings 1 to 4. The blanks at the end of the part number are deliberate data: they have to come
// through the decoder.
const std::vector<std::string> kDimmStrings = {"DIMM_A1", "BANK 0", "Kingston", "KHX3200C16D4/8GX    "};

Bytes populated(std::uint16_t size, std::uint8_t type, std::uint16_t speed) {
    return structure(
        type17Area({.size = size, .type = type, .speed = speed, .locator = 1, .manufacturer = 3, .partNumber = 4}),
        kDimmStrings);
}

// The size of 0 marks the slot as empty; the type and the slot name are still filled in, as a real
// table may have them.
Bytes emptySlot() { return structure(type17Area({.size = 0, .type = 2, .locator = 1}), {"DIMM_B1"}); }

TEST(SMBIOSStrings, SplitsAtZeroesAndStopsAtTheDoubleZero) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::vector<std::string> texts;
    };
    // A string counts only once its zero has been seen, so the tail "bc" without one is dropped.
    // Two zeroes alone give one empty string, while no bytes at all give none.
    const std::vector<Case> cases = {
        {"three strings", {'a', 0, 'b', 'c', 0, 'd', 0, 0}, {"a", "bc", "d"}},
        {"no strings", {0, 0}, {""}},
        {"bytes after the double zero ignored", {'a', 0, 0, 'z', 0}, {"a"}},
        {"unterminated tail is not a string", {'a', 0, 'b', 'c'}, {"a"}},
        {"single trailing zero", {'a', 0}, {"a"}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseSMBIOStrings(c.bytes), c.texts) << c.name;
    }
}

TEST(MemoryType, NamesListedCodesOnly) {
    EXPECT_EQ(getMemoryType(1), "Other");
    EXPECT_EQ(getMemoryType(9), "Flash");
    EXPECT_EQ(getMemoryType(20), "DDR2 FB-DIMM");
    EXPECT_EQ(getMemoryType(24), "DDR3");
    EXPECT_EQ(getMemoryType(26), "DDR4");
    EXPECT_EQ(getMemoryType(31), "Logical non-volatile device");
    EXPECT_EQ(getMemoryType(34), "DDR5");
    EXPECT_EQ(getMemoryType(35), "LPDDR5");
    // Codes between and beyond the named ones give an empty text instead of a guess. They are cast
    // to int in the message because a uint8_t would print as a character.
    for (const std::uint8_t reserved : {0, 21, 22, 23, 36, 200, 255}) {
        EXPECT_EQ(getMemoryType(reserved), "") << int(reserved);
    }
}

TEST(SMBIOSType17, DDR4ModuleWithPaddedPartNumber) {
    const auto area =
        type17Area({.size = 8192, .type = 26, .speed = 3200, .locator = 1, .manufacturer = 3, .partNumber = 4});
    const auto module = parseSMBIOSType17(area, stringSet(kDimmStrings));
    ASSERT_TRUE(module);
    EXPECT_EQ(module->CapacityMib, 8192);
    EXPECT_EQ(module->Type, "DDR4");
    EXPECT_EQ(module->SpeedMHz, 3200);
    EXPECT_EQ(module->Slot, "DIMM_A1");
    EXPECT_EQ(module->Manufacturer, "Kingston");
    EXPECT_EQ(module->Model, "KHX3200C16D4/8GX    ");
}

TEST(SMBIOSType17, FieldRules) {
    struct Case {
        const char* name;
        Device device;
        std::vector<std::string> strings;
        std::optional<SystemReportRAMModule> module;
    };
    const std::vector<Case> cases = {
        {"empty slot", {.size = 0, .type = 26, .locator = 1}, {"DIMM"}, std::nullopt},
        {"shorter than 27 bytes", {.length = 26, .size = 1024}, {}, std::nullopt},
        {"exactly 27 bytes",
         {.length = 27, .size = 1024, .type = 19, .locator = 1},
         {"A"},
         SystemReportRAMModule{"", "", 1024, 0, "DDR2", "A"}},
        {"reserved type 22 and type 9",
         {.size = 512, .type = 22, .locator = 1},
         {"S"},
         SystemReportRAMModule{"", "", 512, 0, "", "S"}},
        {"type 9 is Flash", {.size = 512, .type = 9}, {}, SystemReportRAMModule{"", "", 512, 0, "Flash", ""}},
        {"manufacturer number 5 of three strings",
         {.size = 2048, .type = 24, .locator = 1, .manufacturer = 5, .partNumber = 3},
         {"S", "B", "P"},
         SystemReportRAMModule{"", "P", 2048, 0, "DDR3", "S"}},
        {"string number 1 of an empty set",
         {.size = 2048, .locator = 1},
         {},
         SystemReportRAMModule{"", "", 2048, 0, "", ""}},
        {"0x7FFF with extended size",
         {.size = 0x7FFF, .type = 26, .extendedSize = 0x8000},
         {},
         SystemReportRAMModule{"", "", 32768, 0, "DDR4", ""}},
        {"extended size ignores bit 31",
         {.size = 0x7FFF, .extendedSize = 0x80010000},
         {},
         SystemReportRAMModule{"", "", 65536, 0, "", ""}},
        {"0x7FFF without room for the extended size",
         {.length = 0x1C, .size = 0x7FFF},
         {},
         SystemReportRAMModule{"", "", 0, 0, "", ""}},
        {"0x7FFE is an ordinary size", {.size = 0x7FFE}, {}, SystemReportRAMModule{"", "", 32766, 0, "", ""}},
        {"size in KiB", {.size = 0x8000 | 2048}, {}, SystemReportRAMModule{"", "", 2, 0, "", ""}},
        {"size unknown", {.size = 0xFFFF}, {}, SystemReportRAMModule{"", "", 0, 0, "", ""}},
    };
    for (const auto& c : cases) {
        const auto module = parseSMBIOSType17(type17Area(c.device), stringSet(c.strings));
        ASSERT_EQ(module.has_value(), c.module.has_value()) << c.name;
        if (module) {
            EXPECT_EQ(module->CapacityMib, c.module->CapacityMib) << c.name;
            EXPECT_EQ(module->Type, c.module->Type) << c.name;
            EXPECT_EQ(module->SpeedMHz, c.module->SpeedMHz) << c.name;
            EXPECT_EQ(module->Slot, c.module->Slot) << c.name;
            EXPECT_EQ(module->Manufacturer, c.module->Manufacturer) << c.name;
            EXPECT_EQ(module->Model, c.module->Model) << c.name;
        }
    }
}

// Reduces modules to their capacities. The walk cases use different sizes within a table, so this
// is enough to tell which modules were found and in what order.
std::vector<std::int64_t> capacities(const std::vector<SystemReportRAMModule>& modules) {
    std::vector<std::int64_t> out;
    for (const auto& m : modules) {
        out.push_back(m.CapacityMib);
    }
    return out;
}

// The end-of-table structure: type 127, length 4, two handle bytes and an empty string set.
const Bytes kEnd = {127, 4, 0xFF, 0xFE, 0, 0};

TEST(SMBIOSWalk, TablesOfStructures) {
    const Bytes skipped = structure(type17Area({.length = 26, .size = 4096}), {"X"});
    struct Case {
        const char* name;
        Bytes table;
        std::vector<std::int64_t> capacities;
    };
    const std::vector<Case> cases = {
        {"two populated, two empty, in table order",
         table({other(0, {"BIOS"}), populated(8192, 26, 3200), emptySlot(), populated(4096, 26, 2666), emptySlot(),
                kEnd}),
         {8192, 4096}},
        {"26-byte device skipped, walk goes on", table({skipped, populated(2048, 24, 1600), kEnd}), {2048}},
        {"no type 17", table({other(0, {"BIOS"}), other(1), kEnd}), {}},
        {"end-of-table does not end the walk", table({kEnd, populated(1024, 24, 0)}), {1024}},
        {"header shorter than 4 stops the walk, earlier modules kept",
         table({populated(1024, 24, 0), Bytes{1, 0, 0, 0, 0, 0}, populated(2048, 24, 0)}),
         {1024}},
        {"formatted area past the end",
         [] {
             auto t = table({populated(1024, 24, 0)});
             const auto cut = type17Area({.size = 2048});
             t.insert(t.end(), cut.begin(), cut.begin() + 20);
             return t;
         }(),
         {}},
        {"string set never closed",
         [] {
             auto t = table({populated(1024, 24, 0), populated(2048, 24, 0)});
             t.resize(t.size() - 1);
             return t;
         }(),
         {}},
        {"trailing padding shorter than a header",
         [] {
             auto t = table({populated(1024, 24, 0), kEnd});
             t.insert(t.end(), {0, 0, 0});
             return t;
         }(),
         {1024}},
        {"empty table", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(capacities(extractMemoryDevicesFromSMBIOS(c.table)), c.capacities) << c.name;
    }
}

TEST(SMBIOSWalk, RawFirmwareTableHeader) {
    const Bytes t = table({populated(8192, 26, 3200), kEnd});
    auto raw = [&](std::uint32_t declared, const Bytes& body) {
        // The eight bytes in front of the table in the Windows layout. The last four hold the
        // table's length and are overwritten with the declared value, which may differ from the
        // real size.
        Bytes out = {0, 3, 2, 0, 0, 0, 0, 0};
        put32(out, 4, declared);
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    EXPECT_EQ(capacities(memoryDevicesFromRawSMBIOS(raw(static_cast<std::uint32_t>(t.size()), t))),
              (std::vector<std::int64_t>{8192}));
    // A length beyond the data is cut to the data.
    EXPECT_EQ(capacities(memoryDevicesFromRawSMBIOS(raw(0xFFFFFFFF, t))), (std::vector<std::int64_t>{8192}));
    // A length that cuts a structure in two leaves a truncated table.
    EXPECT_TRUE(memoryDevicesFromRawSMBIOS(raw(20, t)).empty());
    // Seven bytes cannot hold the header, so the result is empty.
    EXPECT_TRUE(memoryDevicesFromRawSMBIOS(Bytes{0, 3, 2, 0, 0, 0, 0}).empty());
}

// ---- Real tables, checked against dmidecode's decoding ----

Bytes readFixture(const std::string& name) {
    // The file is read as text and converted byte by byte, so values above 0x7F end up as unsigned
    // bytes.
    const std::string text = testing::readFile(testing::sourcePath("tests/fixtures/smbios/" + name));
    return Bytes(text.begin(), text.end());
}

// The modules dmidecode lists, in our terms: devices shorter than 27 bytes
// and empty slots are not modules; "Not Specified" is string number 0.
std::vector<SystemReportRAMModule> dmidecodeModules(const std::string& name) {
    std::istringstream in(testing::readFile(testing::sourcePath("tests/fixtures/smbios/" + name)));
    std::vector<SystemReportRAMModule> modules;
    SystemReportRAMModule current;
    bool inDevice = false;
    bool keep = false;
    // Finishes the device being read: keeps it if it counts as a module, then clears everything so
    // that a field missing from the next device does not inherit an old value.
    auto flush = [&] {
        if (inDevice && keep) {
            modules.push_back(current);
        }
        current = {};
        inDevice = keep = false;
    };
    auto text = [](const std::string& v) { return v == "Not Specified" ? std::string() : v; };
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Handle ", 0) == 0) {
            // A new handle is what ends the previous structure, so the device is stored here,
            // before the new header is examined.
            flush();
            inDevice = line.find("DMI type 17,") != std::string::npos;
            // The length is the number after the last comma: a line ending in ", 40 bytes" gives
            // 40. The check on inDevice comes first, so other structures are not parsed for it.
            keep = inDevice && std::stoi(line.substr(line.rfind(", ") + 2)) >= 27;
            continue;
        }
        // Fields are indented with a tab; the structure's title line is not and is skipped.
        if (!inDevice || line.size() < 2 || line[0] != '\t') {
            continue;
        }
        const auto colon = line.find(": ");
        if (colon == std::string::npos) {
            continue;
        }
        // Drops the leading tab. Keys are compared whole, so "Bank Locator" is not mistaken for
        // "Locator".
        const std::string key = line.substr(1, colon - 1);
        const std::string value = line.substr(colon + 2);
        if (key == "Size") {
            if (value == "No Module Installed") {
                // The remaining fields are still read, but flush then discards the device.
                keep = false;
            } else {
                // stoll stops at the blank before the unit, so "8 GB" gives 8 and then 8192 MiB,
                // while "8192 MB" is used as it is.
                const auto number = std::stoll(value);
                current.CapacityMib = value.find(" GB") != std::string::npos ? number * 1024 : number;
            }
        } else if (key == "Locator") {
            current.Slot = text(value);
        } else if (key == "Type") {
            current.Type = value;
        } else if (key == "Speed") {
            // "Unknown" has no digits and would make stoll throw; the decoder reports such a speed
            // as 0.
            current.SpeedMHz = value == "Unknown" ? 0 : std::stoll(value);
        } else if (key == "Manufacturer") {
            current.Manufacturer = text(value);
        } else if (key == "Part Number") {
            current.Model = text(value);
        }
    }
    // No handle line follows the last device, so it has to be stored here.
    flush();
    return modules;
}

void expectSameModules(const std::vector<SystemReportRAMModule>& got, const std::vector<SystemReportRAMModule>& want,
                       const std::string& name) {
    // Guards the indexing below. A failure returns from this helper only; the calling test carries
    // on with its next fixture.
    ASSERT_EQ(got.size(), want.size()) << name;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].CapacityMib, want[i].CapacityMib) << name << " #" << i;
        EXPECT_EQ(got[i].Type, want[i].Type) << name << " #" << i;
        EXPECT_EQ(got[i].SpeedMHz, want[i].SpeedMHz) << name << " #" << i;
        EXPECT_EQ(got[i].Slot, want[i].Slot) << name << " #" << i;
        EXPECT_EQ(got[i].Manufacturer, want[i].Manufacturer) << name << " #" << i;
        EXPECT_EQ(got[i].Model, want[i].Model) << name << " #" << i;
    }
}

TEST(SMBIOSFixtures, RealTablesMatchDmidecode) {
    const std::vector<std::string> fixtures = {
        "asrock-ryzen-rawtable_smbios3.3inferred_ddr4-size7fff_2of4",
        "beelink-eq12_smbios3.5_ddr5_1of2",
        "dell-poweredge-anonymised_smbios3.2_ddr4_8of24",
        "dell-poweredge-r630-rawtable_smbios2.8inferred_ddr4_2of24",
        "dell-precision3620_smbios3.0_ddr4_2of4",
        "dell-precision490_smbios2.3_ddr2fbdimm_2of8",
        "dell-xps13-9365_smbios3.0_lpddr3_2of2",
        "hyperv-gen1-rawtable_smbios2.3inferred_broken_no-type17",
        "kvm-qemu_smbios2.4_ram_1of1",
        "lenovo-20ARS19C0C_smbios2.7_ddr3_2of2",
        "lenovo-20N2CTO1WW_smbios3.1.1_ddr4-size7fff_2of2",
        "lenovo-thinkpad-t61p_smbios2.4_ddr2_2of2",
        "microsoft-surface-laptop3_smbios3.2_ddr4_2of2",
        "supermicro-sys1027r-rawtable_smbios2.7inferred_ddr3_16of16",
        "supermicro-x10_smbios3.0_ddr4-emptyslots-typed_1of8",
        "toshiba-satellite-pro-l70_smbios2.7_ddr3_2of4",
        "vmware-virtual-platform_smbios2.31fixup_dram_1of4",
    };
    std::size_t compared = 0;
    for (const auto& name : fixtures) {
        const Bytes dump = readFixture(name + ".bin");
        // Ensures that something is left after the 0x20 bytes cut off next; subspan must not start
        // beyond the data.
        ASSERT_GT(dump.size(), 0x20u) << name;
        // In these dumps the table itself begins at offset 0x20.
        const auto got = extractMemoryDevicesFromSMBIOS(ByteSpan(dump).subspan(0x20));
        expectSameModules(got, dmidecodeModules(name + ".dmidecode-t17.txt"), name);
        // Without this total the test would also pass if both decoders found nothing.
        compared += got.size();
    }
    // The populated devices of the file names' "NofM", less the one 21-byte
    // device of the QEMU table.
    EXPECT_EQ(compared, 47u);
}

TEST(SMBIOSFixtures, WindowsFirmwareTableLayout) {
    const std::string name = "microsoft-surface-laptop3_smbios3.2_ddr4_2of2";
    const Bytes raw = readFixture(name + ".windows-rsmb.bin");
    // This dump carries the eight-byte Windows header, so it goes through the raw entry point
    // without the 0x20 offset. The text it is compared with is the one used for the plain dump of
    // the same machine.
    expectSameModules(memoryDevicesFromRawSMBIOS(raw), dmidecodeModules(name + ".dmidecode-t17.txt"), name);
    // Rules out a match between two empty lists.
    EXPECT_EQ(memoryDevicesFromRawSMBIOS(raw).size(), 2u);
}

TEST(SMBIOSFixtures, TruncatedRealTableGivesNoModules) {
    const Bytes dump = readFixture("dell-precision3620_smbios3.0_ddr4_2of4.bin");
    const ByteSpan whole = ByteSpan(dump).subspan(0x20);
    // Shows that the uncut table has two modules, so the empty result below comes from the missing
    // byte alone.
    ASSERT_EQ(extractMemoryDevicesFromSMBIOS(whole).size(), 2u);
    // A single byte less leaves the last structure unfinished, and the modules found before it are
    // dropped as well.
    EXPECT_TRUE(extractMemoryDevicesFromSMBIOS(whole.first(whole.size() - 1)).empty());
}

} // namespace
} // namespace kestrune::sysinfo
