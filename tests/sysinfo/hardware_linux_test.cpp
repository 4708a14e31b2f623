// Processor, disks, adapters, graphics, sound, memory modules and board of a
// Linux machine, read from copies of tests/fixtures/linux_hardware_laptop
// (constructed) and linux_hardware_vm (captured from a virtual machine).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sysinfo/adapters.h"
#include "sysinfo/adapters_linux.h"
#include "sysinfo/asound_cards.h"
#include "sysinfo/cpu_linux.h"
#include "sysinfo/devices_linux.h"
#include "sysinfo/disks_linux.h"
#include "sysinfo/fixture_tree_linux.h"
#include "sysinfo/memory_linux.h"
#include "sysinfo/pci_ids.h"

namespace kestrune::sysinfo {
namespace {

using testing_linux::copyFixtureTree;
using testing_linux::writeText;

// Both name folders under tests/fixtures. Every copyFixtureTree call makes a new copy, so a block
// that deletes or rewrites files leaves the next block's tree untouched.
constexpr const char* kLaptop = "linux_hardware_laptop";
constexpr const char* kVm = "linux_hardware_vm";

// ---- Processor ----

TEST(LinuxCpu, ModelCoresAndThreads) {
    struct Case {
        const char* tree;
        const char* model;
        std::int64_t cores;
        std::int64_t threads;
    };
    const Case cases[] = {
        {kLaptop, "Intel(R) Core(TM) i7-8665U CPU @ 1.90GHz", 4, 8},
        {kVm, "AMD EPYC", 2, 2},
    };
    for (const auto& c : cases) {
        const CPUFacts facts = cpuFactsUnder(copyFixtureTree(c.tree));
        ASSERT_TRUE(facts.records && facts.physicalCores && facts.logicalProcessors) << c.tree;
        // One record stands for the whole machine, although the laptop tree has eight logical
        // processors, so the thread count cannot be taken from the number of records.
        ASSERT_EQ(facts.records->size(), 1u) << c.tree;
        EXPECT_EQ(facts.records->front().modelName, c.model) << c.tree;
        EXPECT_EQ(*facts.physicalCores, c.cores) << c.tree;
        EXPECT_EQ(*facts.logicalProcessors, c.threads) << c.tree;
    }
}

TEST(LinuxCpu, OlderKernelsAndMissingFiles) {
    const auto cpus = [](const std::filesystem::path& root) { return root / "sys/devices/system/cpu"; };
    const auto removeEach = [&](const std::filesystem::path& root, const char* file) {
        for (int n = 0; n < 8; ++n) {
            std::filesystem::remove(cpus(root) / ("cpu" + std::to_string(n)) / "topology" / file);
        }
    };
    {
        // No hot-plug list: the processor folders are counted, not cpufreq.
        const auto root = copyFixtureTree(kLaptop);
        std::filesystem::remove(cpus(root) / "online");
        const CPUFacts facts = cpuFactsUnder(root);
        ASSERT_TRUE(facts.logicalProcessors && facts.physicalCores);
        EXPECT_EQ(*facts.logicalProcessors, 8);
        EXPECT_EQ(*facts.physicalCores, 4);
    }
    {
        // Kernels before 5.7 have only the thread sibling list; older ones
        // only core and package numbers.
        const auto root = copyFixtureTree(kLaptop);
        // The removals in this block add up on one tree, so their order matters: the count of 4
        // must survive the loss of core_cpus_list, then of thread_siblings_list as well, and
        // vanish once core_id is gone too. With core_id removed first, the sibling lists would
        // still answer and the last fallback would go untested.
        removeEach(root, "core_cpus_list");
        CPUFacts facts = cpuFactsUnder(root);
        ASSERT_TRUE(facts.physicalCores);
        EXPECT_EQ(*facts.physicalCores, 4);
        removeEach(root, "thread_siblings_list");
        facts = cpuFactsUnder(root);
        ASSERT_TRUE(facts.physicalCores);
        EXPECT_EQ(*facts.physicalCores, 4);
        removeEach(root, "core_id");
        EXPECT_FALSE(cpuFactsUnder(root).physicalCores) << "no topology at all";
    }
    {
        const auto root = copyFixtureTree(kLaptop);
        // Four of the eight threads stay online. The logical count halves to 4, but the core count
        // must remain 4; halving the thread count to get the cores would give 2.
        writeText(root / "sys/devices/system/cpu/online", "0-3\n");
        const CPUFacts facts = cpuFactsUnder(root);
        ASSERT_TRUE(facts.logicalProcessors && facts.physicalCores);
        EXPECT_EQ(*facts.logicalProcessors, 4) << "offline processors do not count";
        EXPECT_EQ(*facts.physicalCores, 4);
    }
    {
        const auto root = copyFixtureTree(kLaptop);
        std::filesystem::remove(root / "proc/cpuinfo");
        std::filesystem::remove_all(cpus(root));
        const CPUFacts facts = cpuFactsUnder(root);
        EXPECT_FALSE(facts.records);
        EXPECT_FALSE(facts.logicalProcessors);
        EXPECT_FALSE(facts.physicalCores);
        // Without records the model comes from the first callback, and without a core count the
        // cores come from the second. The count 6 differs from the laptop's 4 and 8, so a match
        // proves that the callback supplied it.
        const auto cpu = cpuFrom(
            facts, [] { return std::string(); }, [] { return std::int64_t{6}; });
        EXPECT_EQ(cpu.Model, "");
        EXPECT_EQ(cpu.Cores, 6) << "the process's own count stands in";
    }
    {
        const auto root = copyFixtureTree(kLaptop);
        writeText(root / "proc/cpuinfo", "processor\t: 0\nfeatures\t: fp asimd\n");
        const CPUFacts facts = cpuFactsUnder(root);
        // A readable file without a model name gives a present but empty list, whereas the deleted
        // file in the block above gave no list at all. cpuFrom turns to its name callback in both
        // cases.
        ASSERT_TRUE(facts.records);
        EXPECT_TRUE(facts.records->empty()) << "no model name line";
    }
}

TEST(LinuxCpu, CpuLists) {
    struct Case {
        const char* text;
        std::optional<std::vector<unsigned>> numbers;
    };
    // Ranges include both ends, so 0-1,8,10-11 becomes 0, 1, 8, 10, 11. One malformed part refuses
    // the whole list, and 8191 is the highest number accepted here. The range
    // 4294967290-4294967295 ends at the largest 32-bit value, where a counter of that width would
    // wrap to 0 and never pass the end. The list 0-8191,0 is refused although its numbers are in
    // range: it would hold 8193 entries, with 0 twice.
    const Case cases[] = {
        {"0-3\n", std::vector<unsigned>{0, 1, 2, 3}},
        {"0,4", std::vector<unsigned>{0, 4}},
        {"0-1,8,10-11", std::vector<unsigned>{0, 1, 8, 10, 11}},
        {"5", std::vector<unsigned>{5}},
        {"", std::nullopt},
        {"3-1", std::nullopt},
        {"0-", std::nullopt},
        {"a-b", std::nullopt},
        {"0,,1", std::nullopt},
        {"0-4294967295", std::nullopt},
        {"8191", std::vector<unsigned>{8191}},
        {"8192", std::nullopt},
        {"4294967295", std::nullopt},
        {"4294967290-4294967295", std::nullopt},
        {"0-8191,0", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseCpuList(c.text), c.numbers) << c.text;
    }
}

// ---- Physical disks ----

TEST(LinuxDisks, HardwareDisksOnly) {
    const auto disks = physicalDisksUnder(copyFixtureTree(kLaptop));
    struct Expected {
        const char* name;
        const char* model;
        std::int64_t size;
        const char* media;
        const char* bus;
    };
    // The loop below compares by index, so the disks must come sorted by name. Sizes are counts of
    // 512-byte sectors turned into bytes: 1000215216 sectors give 512110190592. MediaType depends
    // on queue/rotational, the file whose removal blanks it in BrokenAttributes, so the USB disk's
    // HDD says nothing about its bus.
    const Expected expected[] = {
        {"mmcblk0", "", 62333952LL * 512, "SSD", "MMC"},
        {"nvme0n1", "SAMSUNG MZVLB512HAJQ-000L7", 1000215216LL * 512, "SSD", "NVMe"},
        {"sda", "ST1000LM035-1RK1", 1953525168LL * 512, "HDD", "SATA"},
        {"sdb", "Ultra Fit", 120127488LL * 512, "HDD", "USB"},
    };
    // A wrong count must stop the test here, because the loop runs to disks.size() and would read
    // past the end of expected if there were extra disks.
    ASSERT_EQ(disks.size(), std::size(expected)) << "no optical drive, loop, zram or device-mapper device";
    for (std::size_t i = 0; i < disks.size(); ++i) {
        EXPECT_EQ(disks[i].Name, expected[i].name);
        EXPECT_EQ(disks[i].Model, expected[i].model) << expected[i].name;
        EXPECT_EQ(disks[i].Size, expected[i].size) << expected[i].name;
        EXPECT_EQ(disks[i].MediaType, expected[i].media) << expected[i].name;
        EXPECT_EQ(disks[i].Interface, expected[i].bus) << expected[i].name;
        EXPECT_EQ(disks[i].Serial, "") << expected[i].name;
    }

    const auto vm = physicalDisksUnder(copyFixtureTree(kVm));
    ASSERT_EQ(vm.size(), 1u);
    EXPECT_EQ(vm[0].Name, "vda");
    EXPECT_EQ(vm[0].Model, "") << "virtio disks have no model";
    EXPECT_EQ(vm[0].Size, 536870912LL * 512);
    EXPECT_EQ(vm[0].Interface, "VirtIO");
}

TEST(LinuxDisks, BrokenAttributes) {
    const auto root = copyFixtureTree(kLaptop);
    const auto sda = root / "sys/block/sda";
    // Three disks are damaged in different ways. An unreadable size removes the disk from the
    // list, while a missing rotational flag or model keeps the disk and blanks that one field.
    writeText(sda / "size", "not a number\n");
    std::filesystem::remove(root / "sys/block/sdb/queue/rotational");
    std::filesystem::remove(root / "sys/block/nvme0n1/device/model");
    const auto disks = physicalDisksUnder(root);
    std::vector<std::string> names;
    for (const auto& disk : disks) {
        names.push_back(disk.Name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"mmcblk0", "nvme0n1", "sdb"})) << "a disk without a size is left out";
    EXPECT_EQ(disks[1].Model, "");
    EXPECT_EQ(disks[2].MediaType, "");

    std::filesystem::remove_all(root / "sys/block");
    EXPECT_TRUE(physicalDisksUnder(root).empty());
}

TEST(LinuxDisks, InterfaceFromTheDevicePath) {
    struct Case {
        const char* path;
        const char* bus;
    };
    // Some paths fit more than one bus, and the more specific part must win. The first has ata1 as
    // well as host0 and target0:0:0, and must give SATA; the virtio3 path also runs through a SCSI
    // host but stays VirtIO. A host and target with nothing more specific, as in the host3 path,
    // give SCSI. A path without a known part, such as vbd-51712, gives an empty name instead of a
    // guess.
    const Case cases[] = {
        {"sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda", "SATA"},
        {"sys/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host2/target2:0:0/2:0:0:0/block/sdb", "USB"},
        {"sys/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1", "NVMe"},
        {"sys/devices/pci0000:00/0000:00:02.0/virtio1/block/vda", "VirtIO"},
        {"sys/devices/pci0000:00/0000:00:04.0/virtio3/host0/target0:0:1/0:0:1:0/block/sda", "VirtIO"},
        {"sys/devices/pci0000:00/0000:00:1f.2/0000:02:00.0/host6/port-6:0/end_device-6:0/target6:0:0/6:0:0:0/block/sdc",
         "SAS"},
        {"sys/devices/platform/host3/session1/target3:0:0/3:0:0:0/block/sdd", "SCSI"},
        {"sys/devices/pci0000:00/0000:00:14.5/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0", "MMC"},
        {"sys/devices/vbd-51712/block/xvda", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(diskInterfaceOf(c.path), c.bus) << c.path;
    }
}

// ---- Network adapters ----

host::NetInterface interfaceNamed(const std::string& name, const std::string& mac, bool up, bool withAddress,
                                  bool loopback = false) {
    host::NetInterface iface;
    iface.name = name;
    iface.hardwareAddr = mac;
    iface.up = up;
    iface.loopback = loopback;
    // The tests check whether an address is present and not its value, so one fixed address
    // serves. The literal is valid, so the parse result can be dereferenced directly.
    if (withAddress) {
        iface.addresses.push_back({*net::IpAddress::parse("10.1.2.3"), 24});
    }
    return iface;
}

TEST(LinuxAdapters, PhysicalFromTheDeviceBehindTheInterface) {
    const std::vector<host::NetInterface> interfaces = {
        interfaceNamed("lo", "", true, true, true),
        interfaceNamed("enp0s31f6", "8c:16:45:00:00:01", true, true),
        interfaceNamed("wlp0s20f3", "38:00:25:00:00:02", true, true),
        interfaceNamed("enx00e04c680001", "00:e0:4c:68:00:01", false, false),
        interfaceNamed("docker0", "02:42:00:00:00:03", true, true),
        interfaceNamed("tun0", "", true, true), // not in sysfs at all
    };
    // The order of these two calls matters. The first pass drops the loopback interface and the
    // one that is down; applyNetDevices then works on that list in place, fills in the hardware
    // fields from the tree, and appends hardware the first pass left out. It takes the interfaces
    // again because the list no longer holds those.
    auto adapters = adaptersFromInterfaces(interfaces);
    applyNetDevices(adapters, interfaces, copyFixtureTree(kLaptop));

    struct Expected {
        const char* name;
        bool physical;
        std::uint64_t speed;
        const char* description;
        const char* mac;
        bool addresses;
    };
    // First-pass entries keep their input order and the appended one comes last, although
    // enx00e04c680001 stands before docker0 in the input. Speed is in bits per second, so
    // 1000000000 is a gigabit link, and 0 means there is no usable figure.
    const Expected expected[] = {
        {"enp0s31f6", true, 1000000000, "Intel Corporation Ethernet Connection (6) I219-LM", "8c:16:45:00:00:01", true},
        {"wlp0s20f3", true, 0, "Intel Corporation Cannon Point-LP CNVi [Wireless-AC]", "38:00:25:00:00:02", true},
        {"docker0", false, 0, "", "02:42:00:00:00:03", true},
        {"tun0", false, 0, "", "", true},
        // Down, so not in the first pass, but hardware: appended.
        {"enx00e04c680001", true, 100000000, "", "00:e0:4c:68:00:01", false},
    };
    ASSERT_EQ(adapters.size(), std::size(expected));
    for (std::size_t i = 0; i < adapters.size(); ++i) {
        EXPECT_EQ(adapters[i].Name, expected[i].name);
        EXPECT_EQ(adapters[i].Physical, expected[i].physical) << expected[i].name;
        EXPECT_EQ(adapters[i].Speed, expected[i].speed) << expected[i].name;
        EXPECT_EQ(adapters[i].InterfaceDescription, expected[i].description) << expected[i].name;
        EXPECT_EQ(adapters[i].MAC, expected[i].mac) << expected[i].name;
        EXPECT_EQ(adapters[i].Address.has_value(), expected[i].addresses) << expected[i].name;
    }
}

TEST(LinuxAdapters, VirtioInterfaceOfTheVirtualMachine) {
    // Like enx00e04c680001 in the test above, ifb0 is down and has a MAC address, but it must not
    // be appended, because it is not hardware. With lo dropped too, eth0 is the one adapter left.
    const std::vector<host::NetInterface> interfaces = {
        interfaceNamed("lo", "", true, true, true),
        interfaceNamed("eth0", "02:fc:00:00:00:01", true, true),
        interfaceNamed("ifb0", "26:c0:58:42:1a:35", false, false),
    };
    auto adapters = adaptersFromInterfaces(interfaces);
    applyNetDevices(adapters, interfaces, copyFixtureTree(kVm));
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_TRUE(adapters[0].Physical);
    EXPECT_EQ(adapters[0].InterfaceDescription, "Red Hat, Inc. Virtio 1.0 network device")
        << "named after the PCI function the virtio device sits on";
    EXPECT_EQ(adapters[0].Speed, 0u) << "the kernel reports -1";

    auto unknownRoot = copyFixtureTree(kVm);
    std::filesystem::remove_all(unknownRoot / "sys");
    // The list is built anew because applyNetDevices has already written to it; otherwise Physical
    // could still be true from the first tree.
    adapters = adaptersFromInterfaces(interfaces);
    applyNetDevices(adapters, interfaces, unknownRoot);
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_FALSE(adapters[0].Physical) << "no sysfs: nothing is known about the hardware";
}

// ---- Graphics and sound ----

TEST(LinuxDevices, DisplayControllers) {
    const auto root = copyFixtureTree(kLaptop);
    auto graphics = graphicsUnder(root);
    ASSERT_EQ(graphics.size(), 3u);
    EXPECT_EQ(graphics[0].Name, "Intel Corporation WhiskeyLake-U GT2 [UHD Graphics 620]");
    EXPECT_EQ(graphics[0].VRAMMib, 0);
    EXPECT_EQ(graphics[1].Name,
              "Advanced Micro Devices, Inc. [AMD/ATI] Ellesmere [Radeon RX 470/480/570/570X/580/580X/590]");
    EXPECT_EQ(graphics[1].VRAMMib, 8192);
    EXPECT_EQ(graphics[2].Name, "PCI device 10de:1d13") << "a 3D controller of a vendor the list lacks";

    std::filesystem::remove(root / "usr/share/misc/pci.ids");
    // The three controllers are still found, because the list supplies names and not devices. The
    // fallback gives vendor and device numbers in hexadecimal, the same form that the unlisted
    // vendor 10de gets above.
    graphics = graphicsUnder(root);
    ASSERT_EQ(graphics.size(), 3u);
    EXPECT_EQ(graphics[0].Name, "PCI device 8086:3ea0") << "no name list";

    EXPECT_TRUE(graphicsUnder(copyFixtureTree(kVm)).empty());
}

TEST(LinuxDevices, SoundCardsThenAudioControllers) {
    const auto root = copyFixtureTree(kLaptop);
    EXPECT_EQ(soundCardsUnder(root), (std::vector<std::string>{"HDA Intel PCH", "HD-Audio Generic"}));

    const std::vector<std::string> controllers = {
        "Intel Corporation Cannon Point-LP High Definition Audio Controller",                            // 00:1f.3
        "Advanced Micro Devices, Inc. [AMD/ATI] Ellesmere HDMI Audio [Radeon RX 470/480 / 570/580/590]", // 05:00.1
    };
    // The PCI controllers are the fallback when the sound list yields no card. A list that reports
    // no cards and a missing folder must behave alike, so the same names are expected twice.
    writeText(root / "proc/asound/cards", "--- no soundcards ---\n");
    EXPECT_EQ(soundCardsUnder(root), controllers) << "no driver: the controllers, in address order";
    std::filesystem::remove_all(root / "proc/asound");
    EXPECT_EQ(soundCardsUnder(root), controllers);

    EXPECT_TRUE(soundCardsUnder(copyFixtureTree(kVm)).empty());
}

TEST(LinuxDevices, SoundCardList) {
    struct Case {
        const char* text;
        std::vector<std::string> names;
    };
    // A card's name is what follows " - " on its first line; the indented second line is passed
    // over. The spaces belong to the separator, since a driver such as HDA-Intel has a hyphen of
    // its own. Without a separator, the driver text becomes the name. Card numbers may be padded
    // with a space or fill both columns, as 0 and 10 do.
    const Case cases[] = {
        {" 0 [PCH            ]: HDA-Intel - HDA Intel PCH\n                      HDA Intel PCH at 0xf7f10000 irq 32\n"
         " 1 [Device         ]: USB-Audio - USB Audio Device\n                      C-Media USB at "
         "usb-0000:00:14.0-2\n",
         {"HDA Intel PCH", "USB Audio Device"}},
        {"10 [ThirdParty     ]: Driver-Without-Short-Name\n", {"Driver-Without-Short-Name"}},
        {"--- no soundcards ---\n", {}},
        {"", {}},
        {" 0 [broken line without the bracket and colon\n", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseSoundCards(c.text), c.names) << c.text;
    }
}

TEST(PciIds, NamesAndFallbacks) {
    // Several lines look like matches but are not. The line with two tabs belongs to a subsystem,
    // though it repeats 8086 and 1234. From the C 02 line on, the entries describe classes, so
    // 1d13 there is no vendor. Some lines end in \r\n, and the carriage return must not reach a
    // name.
    const std::string list = "# comment\n"
                             "8086  Intel Corporation\r\n"
                             "\t1234  Listed Device\r\n"
                             "\t\t8086 1234  A subsystem, not a device\n"
                             "\t5678  Other Device\n"
                             "10ec  Realtek Semiconductor Co., Ltd.\n"
                             "\t8168  RTL8111/8168 PCI Express Gigabit Ethernet controller\n"
                             "C 02  Network controller\n"
                             "1d13  Not a vendor: inside the class list\n"
                             "\t0000  Not a device\n";
    const auto names = pciDeviceNames(list, {{0x8086, 0x1234}, {0x8086, 0x9999}, {0x10ec, 0x8168}, {0x1d13, 0x0000}});
    EXPECT_EQ(names.at({0x8086, 0x1234}), "Intel Corporation Listed Device");
    // When the vendor is known and the device is not, the vendor's name is followed by the device
    // number in hexadecimal. When the vendor is missing too, as for 1d13 below, both numbers are
    // given, padded to four digits.
    EXPECT_EQ(names.at({0x8086, 0x9999}), "Intel Corporation Device 9999");
    EXPECT_EQ(names.at({0x10ec, 0x8168}),
              "Realtek Semiconductor Co., Ltd. RTL8111/8168 PCI Express Gigabit Ethernet controller");
    EXPECT_EQ(names.at({0x1d13, 0x0000}), "PCI device 1d13:0000");
    EXPECT_TRUE(pciDeviceNames(list, {}).empty());
}

// ---- Memory modules and board ----

TEST(LinuxFirmware, ModulesFromTheKernelsCopyOfTheTable) {
    const auto root = copyFixtureTree(kLaptop);
    auto modules = memoryModulesUnder(root);
    ASSERT_TRUE(modules) << modules.error();
    // As dmidecode decodes the same table (see the fixture's SOURCES.md).
    ASSERT_EQ(modules->size(), 2u);
    EXPECT_EQ((*modules)[0].CapacityMib, 8192);
    EXPECT_EQ((*modules)[0].Slot, "ChannelA-DIMM0");
    EXPECT_EQ((*modules)[0].Type, "DDR4");
    EXPECT_EQ((*modules)[0].SpeedMHz, 2667);
    EXPECT_EQ((*modules)[0].Manufacturer, "Samsung");
    EXPECT_EQ((*modules)[0].Model, "M471A1K43BB1-CTD    ");
    // The 16-bit size field of an SMBIOS memory record cannot express 32768 MiB, so this module
    // checks that the separate extended size field is read.
    EXPECT_EQ((*modules)[1].CapacityMib, 32768);
    EXPECT_EQ((*modules)[1].Slot, "ChannelB-DIMM0");
    EXPECT_EQ((*modules)[1].Model, "M471A4G43MB1-CTD    ");

    // Cut inside a structure: nothing read before the cut can be trusted.
    const auto table = root / "sys/firmware/dmi/tables/DMI";
    const std::string bytes = kestrune::testing::readFile(table.string());
    writeText(table, bytes.substr(0, bytes.size() / 2));
    modules = memoryModulesUnder(root);
    // A cut or empty table still counts as a success with an empty list. The error comes further
    // down, where the table file does not exist, and its text must name the path.
    ASSERT_TRUE(modules);
    EXPECT_TRUE(modules->empty());

    writeText(table, "");
    modules = memoryModulesUnder(root);
    ASSERT_TRUE(modules);
    EXPECT_TRUE(modules->empty());

    modules = memoryModulesUnder(copyFixtureTree(kVm));
    ASSERT_FALSE(modules) << "no table";
    EXPECT_NE(modules.error().find("sys/firmware/dmi/tables/DMI"), std::string::npos) << modules.error();
}

TEST(LinuxFirmware, Board) {
    const auto root = copyFixtureTree(kLaptop);
    auto board = motherboardUnder(root);
    ASSERT_TRUE(board) << board.error();
    EXPECT_EQ(board->Manufacturer, "LENOVO");
    EXPECT_EQ(board->Model, "20N2CTO1WW");

    // Blank system values (some self-built machines): the board's.
    writeText(root / "sys/class/dmi/id/sys_vendor", " \n");
    std::filesystem::remove(root / "sys/class/dmi/id/product_name");
    writeText(root / "sys/class/dmi/id/board_vendor", "ASRock\n");
    writeText(root / "sys/class/dmi/id/board_name", "B450M Pro4\n");
    board = motherboardUnder(root);
    ASSERT_TRUE(board);
    EXPECT_EQ(board->Manufacturer, "ASRock");
    EXPECT_EQ(board->Model, "B450M Pro4");

    EXPECT_FALSE(motherboardUnder(copyFixtureTree(kVm))) << "no SMBIOS firmware";
}

} // namespace
} // namespace kestrune::sysinfo
