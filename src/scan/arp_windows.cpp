#include "scan/arp.h"

#include <memory>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

namespace kestrune::scan {
namespace {

struct NetTableFree {
    void operator()(MIB_IPNET_TABLE2* table) const { ::FreeMibTable(table); }
};

} // namespace

// "arp -a" on Windows prints its addresses in a column without brackets, so
// the neighbour table is read directly, with the same rules: table order,
// loopback left out, each address once.
std::vector<std::string> ReadArpTable() {
    MIB_IPNET_TABLE2* raw = nullptr;
    if (::GetIpNetTable2(AF_INET, &raw) != NO_ERROR || raw == nullptr) {
        return {};
    }
    std::unique_ptr<MIB_IPNET_TABLE2, NetTableFree> table(raw);
    ArpCollector collector;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
        const SOCKADDR_INET& address = table->Table[i].Address;
        if (address.si_family != AF_INET) {
            continue;
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(&address.Ipv4.sin_addr);
        collector.add(std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
                      std::to_string(bytes[3]));
    }
    return collector.take();
}

} // namespace kestrune::scan
