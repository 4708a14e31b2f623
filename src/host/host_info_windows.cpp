#include "host/host_info.h"

#include <cstring>
#include <memory>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include "os/registry_windows.h"
#include "base/utf.h"

namespace kestrune::host {
namespace {

base::Error win32Error(const std::string& what, DWORD code) {
    return base::Error{what + ": error " + std::to_string(code)};
}

// Keeps the "no disk in drive" dialog away from a service that looks at an
// empty removable drive.
class QuietDriveErrors {
public:
    QuietDriveErrors() { SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous_); }
    ~QuietDriveErrors() { SetThreadErrorMode(previous_, nullptr); }
    QuietDriveErrors(const QuietDriveErrors&) = delete;
    QuietDriveErrors& operator=(const QuietDriveErrors&) = delete;

private:
    DWORD previous_ = 0;
};

using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);

// RtlGetVersion reports the real version whatever the manifest says, unlike
// GetVersionEx. ntdll is mapped into every process, so nothing is loaded.
base::Result<OSVERSIONINFOW> realVersion() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) {
        return win32Error("ntdll", GetLastError());
    }
    auto rtlGetVersion =
        reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    if (rtlGetVersion == nullptr) {
        return win32Error("RtlGetVersion", GetLastError());
    }
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    const LONG status = rtlGetVersion(&info);
    if (status != 0) {
        return base::Error{"RtlGetVersion: status " + std::to_string(status)};
    }
    return info;
}

DWORD updateBuildRevision() {
    auto key = os::RegKey::open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
    if (!key.ok()) {
        return 0;
    }
    auto ubr = key.value.queryDword(L"UBR");
    return ubr.ok() ? ubr.value : 0;
}

std::optional<net::IpAddress> fromSockaddr(const SOCKET_ADDRESS& address) {
    if (address.lpSockaddr == nullptr) {
        return std::nullopt;
    }
    if (address.lpSockaddr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address.lpSockaddr);
        const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
        return net::IpAddress::v4(b[0], b[1], b[2], b[3]);
    }
    if (address.lpSockaddr->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address.lpSockaddr);
        std::array<std::uint8_t, 16> b{};
        std::memcpy(b.data(), &in6->sin6_addr, 16);
        return net::IpAddress::v6(b);
    }
    return std::nullopt;
}

NetInterface toInterface(const IP_ADAPTER_ADDRESSES& adapter) {
    NetInterface iface;
    iface.name = adapter.FriendlyName != nullptr ? base::fromWide(adapter.FriendlyName) : std::string();
    iface.description = adapter.Description != nullptr ? base::fromWide(adapter.Description) : std::string();
    iface.hardwareAddr = hardwareAddressText(adapter.PhysicalAddress, adapter.PhysicalAddressLength);
    iface.index = adapter.IfIndex != 0 ? adapter.IfIndex : adapter.Ipv6IfIndex;
    iface.mtu = adapter.Mtu == 0xffffffff ? 0 : adapter.Mtu;
    iface.up = adapter.OperStatus == IfOperStatusUp;
    iface.loopback = adapter.IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    iface.pointToPoint = adapter.IfType == IF_TYPE_PPP || adapter.IfType == IF_TYPE_TUNNEL;
    iface.broadcast = !iface.loopback && !iface.pointToPoint;
    iface.multicast = (adapter.Flags & IP_ADAPTER_NO_MULTICAST) == 0;
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = adapter.FirstUnicastAddress; u != nullptr; u = u->Next) {
        if (auto ip = fromSockaddr(u->Address)) {
            iface.addresses.push_back({*ip, static_cast<int>(u->OnLinkPrefixLength)});
        }
    }
    for (const IP_ADAPTER_ANYCAST_ADDRESS* a = adapter.FirstAnycastAddress; a != nullptr; a = a->Next) {
        if (auto ip = fromSockaddr(a->Address)) {
            iface.addresses.push_back({*ip, std::nullopt});
        }
    }
    return iface;
}

} // namespace

const char* agentPlatform() { return "windows"; }
const char* agentArch() { return "amd64"; }
const char* systemDrivePath() { return "C:\\"; }

base::Result<std::string> hostName() {
    DWORD size = 0;
    GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
    if (size == 0) {
        return win32Error("GetComputerNameExW", GetLastError());
    }
    std::wstring name(size, L'\0');
    if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) {
        return win32Error("GetComputerNameExW", GetLastError());
    }
    name.resize(size);
    return base::fromWide(name);
}

base::Result<std::uint64_t> uptimeSeconds() { return static_cast<std::uint64_t>(GetTickCount64() / 1000); }

base::Result<HostSummary> hostSummary() {
    auto name = hostName();
    if (!name) {
        return base::Error{name.error()};
    }
    auto version = realVersion();
    if (!version) {
        return base::Error{version.error()};
    }
    const DWORD ubr = updateBuildRevision();
    const OSVERSIONINFOW& v = version.value();
    HostSummary summary;
    summary.hostname = std::move(name.value());
    summary.osFamily = "windows";
    summary.platformVersion = std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion) + "." +
                              std::to_string(v.dwBuildNumber) + "." + std::to_string(ubr) + " Build " +
                              std::to_string(v.dwBuildNumber) + "." + std::to_string(ubr);
    summary.uptimeSeconds = uptimeSeconds().value();
    return summary;
}

base::Result<MemoryStatus> physicalMemory() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) {
        return win32Error("GlobalMemoryStatusEx", GetLastError());
    }
    return MemoryStatus{status.ullTotalPhys, status.ullAvailPhys};
}

base::Result<VolumeUsage> volumeUsage(std::string_view path) {
    ULARGE_INTEGER callerFree{};
    ULARGE_INTEGER total{};
    ULARGE_INTEGER totalFree{};
    QuietDriveErrors quiet;
    if (!GetDiskFreeSpaceExW(base::toWide(path).c_str(), &callerFree, &total, &totalFree)) {
        return win32Error("GetDiskFreeSpaceExW " + std::string(path), GetLastError());
    }
    return VolumeUsage{total.QuadPart, totalFree.QuadPart};
}

base::Result<std::vector<NetInterface>> listInterfaces() {
    constexpr ULONG kFlags = GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 16 * 1024;
    std::unique_ptr<std::uint8_t[]> buffer;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // The list can grow between the size query and the read; a few rounds
    // settle it.
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer = std::make_unique<std::uint8_t[]>(size);
        rc = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()),
                                  &size);
    }
    std::vector<NetInterface> interfaces;
    if (rc == ERROR_NO_DATA) {
        return interfaces;
    }
    if (rc != ERROR_SUCCESS) {
        return win32Error("GetAdaptersAddresses", rc);
    }
    for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.get()); adapter != nullptr;
         adapter = adapter->Next) {
        interfaces.push_back(toInterface(*adapter));
    }
    return interfaces;
}

namespace {

base::Result<std::vector<std::uint8_t>> logicalProcessorInformation(LOGICAL_PROCESSOR_RELATIONSHIP relation) {
    DWORD size = 0;
    GetLogicalProcessorInformationEx(relation, nullptr, &size);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) {
        return win32Error("GetLogicalProcessorInformationEx", GetLastError());
    }
    std::vector<std::uint8_t> buffer(size);
    if (!GetLogicalProcessorInformationEx(
            relation, reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data()), &size)) {
        return win32Error("GetLogicalProcessorInformationEx", GetLastError());
    }
    buffer.resize(size);
    return buffer;
}

// Entries of one relation in a GetLogicalProcessorInformationEx buffer.
std::int64_t countEntries(const std::vector<std::uint8_t>& buffer, LOGICAL_PROCESSOR_RELATIONSHIP relation) {
    std::int64_t count = 0;
    std::size_t offset = 0;
    while (offset + sizeof(LOGICAL_PROCESSOR_RELATIONSHIP) + sizeof(DWORD) <= buffer.size()) {
        const auto* entry = reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data() + offset);
        if (entry->Size == 0) {
            break;
        }
        if (entry->Relationship == relation) {
            ++count;
        }
        offset += entry->Size;
    }
    return count;
}

} // namespace

base::Result<std::vector<ProcessorRecord>> processorRecords() {
    auto packages = logicalProcessorInformation(RelationProcessorPackage);
    if (!packages) {
        return base::Error{packages.error()};
    }
    const std::int64_t count = countEntries(packages.value(), RelationProcessorPackage);
    // Every package of one machine carries the same model; the name is the
    // one the firmware gave the first processor.
    auto key = os::RegKey::open(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0");
    if (!key.ok()) {
        return win32Error("open CentralProcessor\\0", static_cast<DWORD>(key.error));
    }
    auto name = key.value.queryBytes(L"ProcessorNameString", 1024);
    if (!name.ok()) {
        return win32Error("read ProcessorNameString", static_cast<DWORD>(name.error));
    }
    std::vector<ProcessorRecord> records(static_cast<std::size_t>(count > 0 ? count : 1),
                                         ProcessorRecord{os::registryBytesToText(name.value)});
    return records;
}

base::Result<std::int64_t> physicalCoreCount() {
    auto cores = logicalProcessorInformation(RelationProcessorCore);
    if (!cores) {
        return base::Error{cores.error()};
    }
    return countEntries(cores.value(), RelationProcessorCore);
}

base::Result<std::int64_t> logicalProcessorCount() {
    const DWORD active = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    if (active > 0) {
        return static_cast<std::int64_t>(active);
    }
    SYSTEM_INFO info{};
    GetNativeSystemInfo(&info);
    if (info.dwNumberOfProcessors > 0) {
        return static_cast<std::int64_t>(info.dwNumberOfProcessors);
    }
    return base::Error{"logical processor count unavailable"};
}

PartitionList listPartitions() {
    PartitionList out;
    wchar_t drives[512] = {};
    const DWORD length = GetLogicalDriveStringsW(static_cast<DWORD>(std::size(drives) - 1), drives);
    if (length == 0 || length >= std::size(drives)) {
        out.error = win32Error("GetLogicalDriveStringsW", GetLastError());
        return out;
    }
    QuietDriveErrors quiet;
    for (const wchar_t* root = drives; *root != L'\0'; root += wcslen(root) + 1) {
        const std::wstring letter(root, 2); // "C:"
        const UINT type = GetDriveTypeW(letter.c_str());
        if (type != DRIVE_REMOVABLE && type != DRIVE_FIXED && type != DRIVE_REMOTE && type != DRIVE_CDROM) {
            if (type == DRIVE_UNKNOWN) {
                out.error = base::Error{"drive " + base::fromWide(letter) + ": unknown type"};
            }
            continue;
        }
        wchar_t fsName[MAX_PATH + 1] = {};
        const std::wstring volumeRoot = letter + L"/";
        if (!GetVolumeInformationW(volumeRoot.c_str(), nullptr, 0, nullptr, nullptr, nullptr, fsName,
                                   static_cast<DWORD>(std::size(fsName)))) {
            // No medium in a removable or optical drive is normal.
            if (type == DRIVE_FIXED || type == DRIVE_REMOTE) {
                out.error = win32Error("GetVolumeInformationW " + base::fromWide(letter), GetLastError());
            }
            continue;
        }
        const std::string name = base::fromWide(letter);
        out.partitions.push_back({name, name, base::fromWide(fsName)});
    }
    return out;
}

} // namespace kestrune::host
