#include "sysinfo/memory_linux.h"

#include <cstdint>

#include "base/log.h"
#include "sysinfo/collectors.h"
#include "sysinfo/hardware.h"
#include "sysinfo/smbios.h"

namespace kestrune::sysinfo {

base::Result<std::vector<protocol::SystemReportRAMModule>> memoryModulesUnder(const FsPath& root) {
    auto table = readWholeFile(underRoot(root, "/sys/firmware/dmi/tables/DMI"));
    if (!table) {
        return base::Error{table.error()};
    }
    // The span only borrows the bytes held by table, so table has to outlive the walk.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(table.value().data());
    return extractMemoryDevicesFromSMBIOS(ByteSpan(bytes, table.value().size()));
}

base::Result<protocol::SystemReportMotherboard> motherboardUnder(const FsPath& root) {
    const FsPath id = underRoot(root, "/sys/class/dmi/id");
    if (!entryExists(id)) {
        return base::Error{id.string() + ": no such folder"};
    }
    protocol::SystemReportMotherboard board;
    board.Manufacturer = readAttribute(id / "sys_vendor");
    board.Model = readAttribute(id / "product_name");
    // Each field falls back by itself: a blank sys_vendor beside a filled product_name gives the
    // board's maker with the system's model.
    if (board.Manufacturer.empty()) {
        board.Manufacturer = readAttribute(id / "board_vendor");
    }
    if (board.Model.empty()) {
        board.Model = readAttribute(id / "board_name");
    }
    return board;
}

// Totals from /proc/meminfo, modules from the firmware table; a table that
// cannot be read (it needs root) leaves the modules out and the totals in.
void collectRAM(protocol::SystemReport& report) {
    auto modules = memoryModulesUnder("/");
    if (!modules) {
        base::logLine("sysinfo: memory modules: " + modules.error());
    }
    report.RAM = ramFrom(host::physicalMemory(),
                         modules ? std::move(modules.value()) : std::vector<protocol::SystemReportRAMModule>{});
}

void collectMotherboard(protocol::SystemReport& report) {
    auto board = motherboardUnder("/");
    if (!board) {
        base::logLine("sysinfo: motherboard: " + board.error());
        return;
    }
    report.Motherboard = std::move(board.value());
}

} // namespace kestrune::sysinfo
