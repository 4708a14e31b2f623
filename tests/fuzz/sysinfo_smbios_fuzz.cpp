// Arbitrary bytes for the SMBIOS walker, as a bare structure table and in
// the firmware-table layout with its length header. Besides "no crash, no
// sanitizer report", whatever the lengths and string numbers claim:
//  - both layouts of the same table give the same modules, and a length word
//    larger than the bytes behind it changes nothing;
//  - a table never yields more modules than it has room for (a type-17
//    area of 27 bytes and its terminating zeros each);
//  - every text of a module is a string of the table (no zero inside, found
//    in its bytes), its type a known name or empty, its numbers never
//    negative and its speed a 16-bit word.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sysinfo/smbios.h"

#include "fuzz_check.h"

namespace {

namespace sysinfo = kestrune::sysinfo;
using kestrune::protocol::SystemReportRAMModule;

bool same(const std::vector<SystemReportRAMModule>& a, const std::vector<SystemReportRAMModule>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.Manufacturer == y.Manufacturer && x.Model == y.Model && x.CapacityMib == y.CapacityMib &&
               x.SpeedMHz == y.SpeedMHz && x.Type == y.Type && x.Slot == y.Slot;
    });
}

std::vector<std::uint8_t> rawLayout(std::span<const std::uint8_t> table, std::uint32_t declared) {
    std::vector<std::uint8_t> raw{0, 3, 4, 0};
    for (int shift = 0; shift < 32; shift += 8) {
        raw.push_back(static_cast<std::uint8_t>(declared >> shift));
    }
    raw.insert(raw.end(), table.begin(), table.end());
    return raw;
}

void checkText(const std::string& text, std::string_view table) {
    if (text.empty()) {
        return;
    }
    require(text.find('\0') == std::string::npos, "a module text holds a zero");
    require(table.find(text) != std::string_view::npos, "a module text is not in the table");
}

bool knownType(const std::string& type) {
    static const std::vector<std::string> kNames = [] {
        std::vector<std::string> names;
        for (unsigned code = 0; code < 256; ++code) {
            names.push_back(sysinfo::getMemoryType(static_cast<std::uint8_t>(code)));
        }
        return names;
    }();
    return std::find(kNames.begin(), kNames.end(), type) != kNames.end();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto modules = sysinfo::extractMemoryDevicesFromSMBIOS(bytes);
    const auto declared = static_cast<std::uint32_t>(size);
    require(same(sysinfo::memoryDevicesFromRawSMBIOS(rawLayout(bytes, declared)), modules),
            "the firmware layout reads differently");
    require(
        same(sysinfo::memoryDevicesFromRawSMBIOS(rawLayout(bytes, declared + 1 + (size > 0 ? data[0] : 0))), modules),
        "a length word past the bytes changed the modules");
    (void)sysinfo::memoryDevicesFromRawSMBIOS(bytes);
    require(modules.size() * 29 <= size, "more modules than the table has room for");
    const std::string_view table(reinterpret_cast<const char*>(data), size);
    for (const auto& module : modules) {
        checkText(module.Manufacturer, table);
        checkText(module.Model, table);
        checkText(module.Slot, table);
        require(knownType(module.Type), "memory type is not a known name");
        require(module.CapacityMib >= 0 && module.SpeedMHz >= 0 && module.SpeedMHz <= 0xFFFF,
                "module numbers out of range");
    }
    return 0;
}
