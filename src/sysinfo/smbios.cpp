/*
 * Turns raw SMBIOS bytes into one record per populated memory module. Data goes through
 * memoryDevicesFromRawSMBIOS, which drops the header, to extractMemoryDevicesFromSMBIOS, which
 * cuts the table into structures, each a formatted area followed by its string set.
 * parseSMBIOSType17 decodes one such pair; text fields in the formatted area are only numbers that
 * point into the string set. No state is kept between calls, and the length checks come before the
 * unchecked byte readers are used.
 */
#include "sysinfo/smbios.h"

#include <array>

namespace kestrune::sysinfo {
namespace {

// Offsets in a memory device (type 17) structure.
constexpr std::size_t kSize = 0x0C;
constexpr std::size_t kDeviceLocator = 0x10;
constexpr std::size_t kMemoryType = 0x12;
constexpr std::size_t kSpeed = 0x15;
constexpr std::size_t kManufacturer = 0x17;
constexpr std::size_t kPartNumber = 0x1A;
constexpr std::size_t kExtendedSize = 0x1C;
// The last byte parseSMBIOSType17 reads unconditionally is the part number at 0x1A = 26, hence 27.
// The extended size ends at 0x1C + 4 = 32 and is checked separately in capacityMib.
constexpr std::size_t kMinimumType17 = 27; // through the part number
constexpr std::size_t kWithExtendedSize = kExtendedSize + 4;

constexpr std::uint16_t kSizeInExtended = 0x7FFF;
constexpr std::uint16_t kSizeUnknown = 0xFFFF;
constexpr std::uint16_t kSizeInKiB = 0x8000;

// Little-endian, without a bounds check: the caller must know that at + 1 lies inside the span.
// Bytes 00 40 give 0x4000 = 16384.
std::uint16_t word(ByteSpan b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }

std::uint32_t dword(ByteSpan b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// String numbers start at 1 and 0 means no text, so number 2 picks element 1; a number past the
// set gives an empty text instead of an invalid read.
std::string stringNumber(const std::vector<std::string>& strings, std::uint8_t number) {
    if (number == 0 || number > strings.size()) {
        return {};
    }
    return strings[number - 1];
}

// Capacity in MiB of a non-zero Size word. Besides the plain MiB count the
// word has three special forms: 0x7FFF defers to the Extended Size double
// word (MiB, bit 31 reserved), bit 15 switches to KiB units for tiny
// modules, and 0xFFFF means the firmware does not know; the last two would
// otherwise read as tens of thousands of MiB.
std::int64_t capacityMib(ByteSpan formatted, std::uint16_t size) {
    if (size == kSizeInExtended) {
        // A structure of 27 to 31 bytes passes the caller's minimum yet ends before this field;
        // the module is still listed, with capacity 0.
        if (formatted.size() < kWithExtendedSize) {
            return 0;
        }
        return static_cast<std::int64_t>(dword(formatted, kExtendedSize) & 0x7FFFFFFFu);
    }
    // Must precede the bit 15 test: 0xFFFF has that bit set too and would come out as 32767 KiB,
    // or 31 MiB.
    if (size == kSizeUnknown) {
        return 0;
    }
    if ((size & kSizeInKiB) != 0) {
        // 0xA000 leaves 0x2000 = 8192 KiB, which is 8 MiB; anything below 1024 KiB rounds down to
        // 0.
        return static_cast<std::int64_t>(size & ~kSizeInKiB) >> 10;
    }
    return size;
}

} // namespace

std::string getMemoryType(std::uint8_t code) {
    // The position is the type code, so the empty entries must stay to keep later names in place:
    // code 26 is "DDR4", code 34 "DDR5".
    static constexpr std::array<const char*, 36> kNames = {
        "",      "Other", "Unknown", "DRAM",   "EDRAM",        "VRAM",   "SRAM",   "RAM",
        "ROM",   "Flash", "EEPROM",  "FEPROM", "EPROM",        "CDRAM",  "3DRAM",  "SDRAM",
        "SGRAM", "RDRAM", "DDR",     "DDR2",   "DDR2 FB-DIMM", "",       "",       "",
        "DDR3",  "FBD2",  "DDR4",    "LPDDR",  "LPDDR2",       "LPDDR3", "LPDDR4", "Logical non-volatile device",
        "HBM",   "HBM2",  "DDR5",    "LPDDR5",
    };
    return code < kNames.size() ? kNames[code] : "";
}

std::vector<std::string> parseSMBIOStrings(ByteSpan strings) {
    std::vector<std::string> texts;
    std::size_t start = 0;
    for (std::size_t i = 0; i < strings.size(); ++i) {
        if (strings[i] != 0) {
            continue;
        }
        texts.emplace_back(reinterpret_cast<const char*>(strings.data() + start), i - start);
        // Checked after the text is stored, so "A", 0, "B", 0, 0 yields "A" and "B" without an
        // empty text for the closing zero.
        if (i + 1 < strings.size() && strings[i + 1] == 0) {
            break;
        }
        start = i + 1;
    }
    return texts;
}

std::optional<protocol::SystemReportRAMModule> parseSMBIOSType17(ByteSpan formatted, ByteSpan strings) {
    if (formatted.size() < kMinimumType17) {
        return std::nullopt;
    }
    const std::uint16_t size = word(formatted, kSize);
    if (size == 0) {
        return std::nullopt; // empty slot
    }
    protocol::SystemReportRAMModule module;
    module.CapacityMib = capacityMib(formatted, size);
    module.Type = getMemoryType(formatted[kMemoryType]);
    module.SpeedMHz = word(formatted, kSpeed);
    const auto texts = parseSMBIOStrings(strings);
    module.Slot = stringNumber(texts, formatted[kDeviceLocator]);
    module.Manufacturer = stringNumber(texts, formatted[kManufacturer]);
    module.Model = stringNumber(texts, formatted[kPartNumber]);
    return module;
}

std::vector<protocol::SystemReportRAMModule> extractMemoryDevicesFromSMBIOS(ByteSpan table) {
    std::vector<protocol::SystemReportRAMModule> modules;
    const std::size_t end = table.size();
    std::size_t offset = 0;
    while (offset + 4 <= end) {
        const std::uint8_t type = table[offset];
        const std::size_t length = table[offset + 1];
        // Unlike the overruns below, which discard everything, this keeps the modules already
        // collected.
        if (length < 4) {
            break; // a broken header: nothing after it can be located
        }
        if (offset + length > end) {
            return {};
        }
        std::size_t p = offset + length;
        std::size_t next = 0;
        // Looks for the two zeros that close the string set, starting right after the formatted
        // area. With offset 0, length 27 and the strings "A", 0, 0, the zeros sit at 28 and 29 and
        // next becomes 30. A real end is at least 6, so 0 can stand for not found.
        while (p + 1 < end) {
            if (table[p] == 0 && table[p + 1] == 0) {
                next = p + 2;
                break;
            }
            ++p;
        }
        if (next == 0) {
            return {}; // the string set never closes
        }
        // A type 17 structure that is too short is skipped, but the walk goes on behind it.
        if (type == 17 && length >= kMinimumType17) {
            if (auto module = parseSMBIOSType17(table.subspan(offset, length),
                                                table.subspan(offset + length, next - offset - length))) {
                modules.push_back(std::move(*module));
            }
        }
        offset = next;
    }
    return modules;
}

std::vector<protocol::SystemReportRAMModule> memoryDevicesFromRawSMBIOS(ByteSpan raw) {
    constexpr std::size_t kHeader = 8;
    if (raw.size() < kHeader) {
        return {};
    }
    // The smaller of the declared and the present length wins: 4096 declared with 1000 bytes after
    // the header reads 1000.
    const std::uint64_t declared = dword(raw, 4);
    const std::size_t available = raw.size() - kHeader;
    const std::size_t length = declared < available ? static_cast<std::size_t>(declared) : available;
    return extractMemoryDevicesFromSMBIOS(raw.subspan(kHeader, length));
}

} // namespace kestrune::sysinfo
