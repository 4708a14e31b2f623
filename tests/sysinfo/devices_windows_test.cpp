/*
 * Checks the readers for graphics adapters and sound cards against registry trees that each test
 * builds for itself. getGraphicsFrom takes a name and a memory size from the 0000 key below each
 * adapter key, and videoMemoryMib turns the raw size bytes into MiB. getSoundCardsFrom looks at
 * two levels of device keys, with a different class spelling and name order at each. Both return
 * entries in enumeration order and keep duplicates, so the tests compare by position.
 */
#include "sysinfo/devices_windows.h"

#include <gtest/gtest.h>

#include "registry_tree_windows.h"

namespace kestrune::sysinfo {
namespace {

std::vector<std::uint8_t> littleEndian(std::uint64_t value, std::size_t bytes) {
    std::vector<std::uint8_t> out(bytes);
    for (std::size_t i = 0; i < bytes; ++i) {
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return out;
}

TEST(Graphics, EntriesOfTheVideoKey) {
    regtest::RegistryTree tree;
    // Subkeys enumerate alphabetically: A, B, C, D, E, F, G.
    tree.setString("Video\\{A}\\0000", "Device Description", "NVIDIA GeForce RTX 3060");
    // Low byte first this is 0x40000000, or 1 GiB, hence 1024 MiB below.
    tree.setBytes("Video\\{A}\\0000", "HardwareInformation.MemorySize", REG_BINARY, {0x00, 0x00, 0x00, 0x40});
    // A description that exists but is empty still hides DriverDesc, so {B} has no name and is
    // left out. Only a missing description falls back to DriverDesc, as in {C}.
    tree.setString("Video\\{B}\\0000", "Device Description", "");
    tree.setString("Video\\{B}\\0000", "DriverDesc", "Hidden By Empty Description");
    tree.setString("Video\\{C}\\0000", "DriverDesc", "Intel(R) UHD Graphics 630");
    // The top bit of the 32-bit value is set; read as signed it would turn negative instead of
    // giving 2048.
    tree.setBytes("Video\\{C}\\0000", "HardwareInformation.MemorySize", REG_DWORD, littleEndian(0x80000000u, 4));
    // Only 0000 is looked at, so neither {D}, which has just 0001, nor the childless {E} gives an
    // entry.
    tree.setString("Video\\{D}\\0001", "Device Description", "Not In 0000");
    tree.createKey("Video\\{E}");
    // Same name as {A} but 8 GiB: two cards of one model are both listed, each with its own memory
    // size.
    tree.setString("Video\\{F}\\0000", "Device Description", "NVIDIA GeForce RTX 3060");
    tree.setBytes("Video\\{F}\\0000", "HardwareInformation.MemorySize", REG_QWORD, littleEndian(8ull << 30, 8));
    tree.setString("Video\\{G}\\0000", "Device Description", "Three Bytes");
    // Fewer than four bytes count as 0 MiB, but the adapter itself is kept.
    tree.setBytes("Video\\{G}\\0000", "HardwareInformation.MemorySize", REG_BINARY, {0x00, 0x00, 0x40});
    tree.setString("Video\\{H}\\0000", "Device Description", "Long Value");
    tree.setBytes("Video\\{H}\\0000", "HardwareInformation.MemorySize", REG_BINARY, littleEndian(0x12345678u, 12));

    const auto gpus = getGraphicsFrom(HKEY_CURRENT_USER, tree.path("Video"));
    struct Expected {
        const char* name;
        std::int64_t vram;
    } expected[] = {
        {"NVIDIA GeForce RTX 3060", 1024},
        {"Intel(R) UHD Graphics 630", 2048},
        {"NVIDIA GeForce RTX 3060", 8192},
        {"Three Bytes", 0},
        {"Long Value", 0x123},
    };
    // Has to stop the test on a mismatch, because the loop uses the index of `gpus` on `expected`
    // too.
    ASSERT_EQ(gpus.size(), std::size(expected));
    for (std::size_t i = 0; i < gpus.size(); ++i) {
        EXPECT_EQ(gpus[i].Name, expected[i].name) << i;
        EXPECT_EQ(gpus[i].VRAMMib, expected[i].vram) << i;
    }
}

TEST(Graphics, MissingVideoKeyGivesNothing) {
    regtest::RegistryTree tree;
    EXPECT_TRUE(getGraphicsFrom(HKEY_CURRENT_USER, tree.path("Video")).empty());
}

TEST(Graphics, MemorySizeBytes) {
    // The size is shifted right by 20 bits, so 0x00100000 gives exactly 1. With all 64 bits set
    // the result is 2^44 - 1: shifting the value as unsigned keeps it positive.
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::int64_t mib;
    } cases[] = {
        {{}, 0},
        {{0x00, 0x00, 0x40}, 0},
        {{0x00, 0x00, 0x00, 0x40}, 1024},
        {{0x00, 0x00, 0x00, 0x80}, 2048},
        {littleEndian(8ull << 30, 8), 8192},
        {{0x00, 0x00, 0x10, 0x00, 0x00}, 1},
        {littleEndian(0xFFFFFFFFFFFFFFFFull, 8), static_cast<std::int64_t>(0xFFFFFFFFFFFFFFFFull >> 20)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(videoMemoryMib(c.bytes), c.mib) << c.bytes.size();
    }
}

TEST(SoundCards, TwoLevelsWithTheirOwnSpellings) {
    regtest::RegistryTree tree;
    const std::string root = "Enum\\Root";
    // Directly below the root key: the upper-case endpoint class, the device
    // key's own name first; its subkeys are not walked.
    tree.setString(root + "\\A_ENDPOINT", "Class", "AUDIOENDPOINT");
    tree.setString(root + "\\A_ENDPOINT", "FriendlyName", "Top Endpoint");
    tree.setString(root + "\\A_ENDPOINT\\Device Parameters", "FriendlyName", "Top Endpoint Parameters");
    tree.setString(root + "\\A_ENDPOINT\\0000", "Class", "AudioEndpoint");
    tree.setString(root + "\\A_ENDPOINT\\0000", "FriendlyName", "Below A Matched Key");
    // This key has no FriendlyName of its own, so the name comes from its "Device Parameters"
    // subkey.
    tree.setString(root + "\\B_MEDIA", "Class", "MEDIA");
    tree.setString(root + "\\B_MEDIA\\Device Parameters", "FriendlyName", "Top Media Parameters");
    // One level down: the mixed-case endpoint class, "Device Parameters" first.
    tree.setString(root + "\\C_SYSTEM\\0000", "Class", "MEDIA");
    tree.setString(root + "\\C_SYSTEM\\0000\\Device Parameters", "FriendlyName", "Virtual Audio Cable");
    tree.setString(root + "\\C_SYSTEM\\0001", "Class", "AudioEndpoint");
    // Loses to the "Device Parameters" name on the next line, the reverse of the order one level
    // up.
    tree.setString(root + "\\C_SYSTEM\\0001", "FriendlyName", "Speakers Own Name");
    tree.setString(root + "\\C_SYSTEM\\0001\\Device Parameters", "FriendlyName", "Speakers (Virtual)");
    // This spelling matches only directly below the root, so the entry is ignored here. The class
    // "Media" in 0003 fails as well, since classes compare case-sensitively.
    tree.setString(root + "\\C_SYSTEM\\0002", "Class", "AUDIOENDPOINT");
    tree.setString(root + "\\C_SYSTEM\\0002", "FriendlyName", "Upper Case At Level Two");
    tree.setString(root + "\\C_SYSTEM\\0003", "Class", "Media");
    tree.setString(root + "\\C_SYSTEM\\0003", "FriendlyName", "Media In Other Case");
    tree.setString(root + "\\C_SYSTEM\\0004", "Class", "MEDIA");
    // The class matches, but the name is empty and there is no "Device Parameters" key to supply
    // one, so nothing is added.
    tree.setString(root + "\\C_SYSTEM\\0004", "FriendlyName", "");
    tree.setString(root + "\\C_SYSTEM\\0005", "Class", "AudioEndpoint");
    // Without a "Device Parameters" key the device's own name is used at this level too.
    tree.setString(root + "\\C_SYSTEM\\0005", "FriendlyName", "Microphone");
    tree.setString(root + "\\D_LOWER", "Class", "media");
    tree.setString(root + "\\D_LOWER", "FriendlyName", "Lower Case At Level One");
    tree.setString(root + "\\E_DENIED\\0000", "Class", "MEDIA");
    tree.setString(root + "\\E_DENIED\\0000", "FriendlyName", "Below An Unopenable Key");
    // Denying the parent hides the matching device below it, and the walk must still reach
    // F_AGAIN.
    tree.denyAll(root + "\\E_DENIED");
    tree.setString(root + "\\F_AGAIN", "Class", "MEDIA");
    // Repeats the first device's name on purpose: the list is not made unique, so "Top Endpoint"
    // is expected twice.
    tree.setString(root + "\\F_AGAIN", "FriendlyName", "Top Endpoint");
    // A sibling of the root key that was passed in, so it is never visited.
    tree.setString("Enum\\PCI\\VEN_8086", "Class", "MEDIA");
    tree.setString("Enum\\PCI\\VEN_8086", "FriendlyName", "Outside The Root Enumerator");

    EXPECT_EQ(getSoundCardsFrom(HKEY_CURRENT_USER, tree.path(root)),
              (std::vector<std::string>{"Top Endpoint", "Top Media Parameters", "Virtual Audio Cable",
                                        "Speakers (Virtual)", "Microphone", "Top Endpoint"}));
}

TEST(SoundCards, MissingRootKeyGivesNothing) {
    regtest::RegistryTree tree;
    EXPECT_TRUE(getSoundCardsFrom(HKEY_CURRENT_USER, tree.path("Enum\\Root")).empty());
}

} // namespace
} // namespace kestrune::sysinfo
