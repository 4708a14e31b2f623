#include "sysinfo/memory_windows.h"

#include <exception>
#include <vector>

#include "sysinfo/collectors.h"
#include "sysinfo/hardware.h"
#include "sysinfo/libraries_windows.h"
#include "sysinfo/smbios.h"

namespace kestrune::sysinfo {
namespace {

os::SystemProc procGetSystemFirmwareTable(libkernel32, "GetSystemFirmwareTable");

constexpr DWORD kRawSMBIOSProvider = 0x52534D42; // 'RSMB'

using GetSystemFirmwareTableFn = UINT(WINAPI*)(DWORD, DWORD, PVOID, DWORD);

} // namespace

std::vector<protocol::SystemReportRAMModule> parseSMBIOSMemoryDevices() {
    const auto getTable = procGetSystemFirmwareTable.as<GetSystemFirmwareTableFn>();
    if (getTable == nullptr) {
        return {};
    }
    const UINT needed = getTable(kRawSMBIOSProvider, 0, nullptr, 0);
    if (needed == 0) {
        return {};
    }
    std::vector<std::uint8_t> raw(needed);
    const UINT written = getTable(kRawSMBIOSProvider, 0, raw.data(), needed);
    if (written == 0) {
        return {};
    }
    // The table can change size between the two calls; only what the second
    // call wrote is data.
    if (written < raw.size()) {
        raw.resize(written);
    }
    return memoryDevicesFromRawSMBIOS(raw);
}

// The walker is bounds-checked; what can still go wrong is an allocation for
// a table size the firmware made up, and that must not cost the report.
std::vector<protocol::SystemReportRAMModule> getRAMModules() {
    try {
        return parseSMBIOSMemoryDevices();
    } catch (const std::exception&) {
        return {};
    }
}

void collectRAM(protocol::SystemReport& report) { report.RAM = ramFrom(host::physicalMemory(), getRAMModules()); }

} // namespace kestrune::sysinfo
