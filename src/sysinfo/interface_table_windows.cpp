/*
 * Copies the system's interface table into `InterfaceRow` values that own their strings and bytes,
 * so nothing refers to the table once it is freed.
 */
#include "sysinfo/interface_table_windows.h"

#include <cwchar>
#include <memory>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include "base/utf.h"

namespace kestrune::sysinfo {
namespace {

struct MibTableFree {
    void operator()(MIB_IF_TABLE2* table) const { FreeMibTable(table); }
};
using InterfaceTable = std::unique_ptr<MIB_IF_TABLE2, MibTableFree>;

// The length search stops at the array's end, so a name that fills all N characters without a
// terminator is still read within bounds.
template <std::size_t N>
std::string text(const wchar_t (&value)[N]) {
    return base::fromWide(std::wstring_view(value, wcsnlen(value, N)));
}

std::vector<std::uint8_t> bytes(const UCHAR* address, ULONG length) {
    // Caps the reported length at the size of the row's fixed address array; a length of 0 gives
    // an empty address.
    const ULONG kept = length < IF_MAX_PHYS_ADDRESS_LENGTH ? length : IF_MAX_PHYS_ADDRESS_LENGTH;
    return std::vector<std::uint8_t>(address, address + kept);
}

} // namespace

base::Result<std::vector<InterfaceRow>> readInterfaceTable() {
    MIB_IF_TABLE2* raw = nullptr;
    const DWORD status = GetIfTable2(&raw);
    // Owned before the status check, so every return frees the table.
    InterfaceTable table(raw);
    if (status != NO_ERROR || !table) {
        return base::Error{"GetIfTable2: error " + std::to_string(status)};
    }
    std::vector<InterfaceRow> rows;
    rows.reserve(table->NumEntries);
    for (ULONG i = 0; i < table->NumEntries; ++i) {
        const MIB_IF_ROW2& entry = table->Table[i];
        InterfaceRow row;
        row.alias = text(entry.Alias);
        row.description = text(entry.Description);
        row.address = bytes(entry.PhysicalAddress, entry.PhysicalAddressLength);
        // The row has one length field, which serves both addresses. An adapter without a
        // permanent address can thus yield zero bytes here, which `netAdapterMacText` recognises.
        row.permanentAddress = bytes(entry.PermanentPhysicalAddress, entry.PhysicalAddressLength);
        row.transmitLinkSpeed = entry.TransmitLinkSpeed;
        row.type = entry.Type;
        row.hardwareInterface = entry.InterfaceAndOperStatusFlags.HardwareInterface != FALSE;
        row.filterInterface = entry.InterfaceAndOperStatusFlags.FilterInterface != FALSE;
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace kestrune::sysinfo
