#include "host/host_info.h"
#include "host/mount_field_linux.h"
#include "host/proc_text_linux.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sched.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace kestrune::host {
namespace {

base::Error systemError(const std::string& what, int err) { return base::Error{what + ": " + std::strerror(err)}; }

// Counts the bits of a netmask; a non-contiguous mask has no prefix length.
std::optional<int> prefixFromMask(const std::uint8_t* mask, std::size_t length) {
    int bits = 0;
    bool ended = false;
    for (std::size_t i = 0; i < length; ++i) {
        for (int b = 7; b >= 0; --b) {
            const bool set = (mask[i] >> b) & 1;
            if (set && ended) {
                return std::nullopt;
            }
            if (set) {
                ++bits;
            } else {
                ended = true;
            }
        }
    }
    return bits;
}

struct IfAddrsDeleter {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

std::uint64_t readMtu(const std::string& name) {
    std::ifstream in("/sys/class/net/" + name + "/mtu");
    std::uint64_t mtu = 0;
    in >> mtu;
    return mtu;
}

} // namespace

const char* agentPlatform() { return "linux"; }
const char* agentArch() { return "amd64"; }
const char* systemDrivePath() { return "/"; }

base::Result<std::string> hostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
        return systemError("gethostname", errno);
    }
    return std::string(name);
}

base::Result<std::uint64_t> uptimeSeconds() {
    std::ifstream in("/proc/uptime");
    double seconds = -1;
    if (!(in >> seconds) || seconds < 0) {
        return base::Error{"read /proc/uptime: unreadable"};
    }
    return static_cast<std::uint64_t>(seconds);
}

base::Result<HostSummary> hostSummary() {
    HostSummary summary;
    auto name = hostName();
    if (!name) {
        return base::Error{name.error()};
    }
    summary.hostname = std::move(name.value());
    auto uptime = uptimeSeconds();
    if (!uptime) {
        return base::Error{uptime.error()};
    }
    summary.uptimeSeconds = uptime.value();
    utsname uts{};
    if (uname(&uts) != 0) {
        return systemError("uname", errno);
    }
    summary.osFamily = "linux";
    summary.platformVersion = uts.release;
    return summary;
}

base::Result<MemoryStatus> physicalMemory() {
    std::ifstream in("/proc/meminfo");
    if (!in) {
        return base::Error{"read /proc/meminfo: cannot open"};
    }
    return memoryFromMeminfo(in);
}

base::Result<MemoryStatus> memoryFromMeminfo(std::istream& in) {
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> available;
    std::string key;
    std::uint64_t value = 0;
    std::string unit;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        if (!(fields >> key >> value)) {
            continue;
        }
        unit.clear();
        fields >> unit;
        const std::uint64_t bytes = unit == "kB" ? value * 1024 : value;
        if (key == "MemTotal:") {
            total = bytes;
        } else if (key == "MemAvailable:") {
            available = bytes;
        }
    }
    if (!total) {
        return base::Error{"read /proc/meminfo: no MemTotal"};
    }
    return MemoryStatus{*total, available.value_or(0)};
}

base::Result<VolumeUsage> volumeUsage(std::string_view path) {
    struct statvfs vfs {};
    if (statvfs(std::string(path).c_str(), &vfs) != 0) {
        return systemError("statvfs " + std::string(path), errno);
    }
    return VolumeUsage{static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize,
                       static_cast<std::uint64_t>(vfs.f_bfree) * vfs.f_frsize};
}

base::Result<std::vector<NetInterface>> listInterfaces() {
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        return systemError("getifaddrs", errno);
    }
    std::unique_ptr<ifaddrs, IfAddrsDeleter> list(raw);
    // getifaddrs lists the link entries (AF_PACKET) of every interface first,
    // in the kernel's index order, then the addresses; interfaces are kept in
    // the order they first appear.
    std::vector<NetInterface> interfaces;
    std::map<std::string, std::size_t> byName;
    auto entryFor = [&](const ifaddrs* ifa) -> NetInterface& {
        auto [it, inserted] = byName.emplace(ifa->ifa_name, interfaces.size());
        if (inserted) {
            NetInterface iface;
            iface.name = ifa->ifa_name;
            iface.index = if_nametoindex(ifa->ifa_name);
            iface.up = (ifa->ifa_flags & IFF_UP) != 0;
            iface.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
            iface.broadcast = (ifa->ifa_flags & IFF_BROADCAST) != 0;
            iface.pointToPoint = (ifa->ifa_flags & IFF_POINTOPOINT) != 0;
            iface.multicast = (ifa->ifa_flags & IFF_MULTICAST) != 0;
            iface.mtu = readMtu(iface.name);
            interfaces.push_back(std::move(iface));
        }
        return interfaces[it->second];
    };
    for (const ifaddrs* ifa = list.get(); ifa != nullptr; ifa = ifa->ifa_next) {
        NetInterface& iface = entryFor(ifa);
        if (ifa->ifa_addr == nullptr) {
            continue;
        }
        const int family = ifa->ifa_addr->sa_family;
        if (family == AF_PACKET) {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
            iface.hardwareAddr = hardwareAddressText(link->sll_addr, link->sll_halen < 8 ? link->sll_halen : 8);
        } else if (family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
            const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
            InterfaceAddress entry{net::IpAddress::v4(b[0], b[1], b[2], b[3]), std::nullopt};
            if (ifa->ifa_netmask != nullptr) {
                entry.prefixLength =
                    prefixFromMask(reinterpret_cast<const std::uint8_t*>(
                                       &reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask)->sin_addr),
                                   4);
            }
            iface.addresses.push_back(entry);
        } else if (family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
            std::array<std::uint8_t, 16> b{};
            std::memcpy(b.data(), &in6->sin6_addr, 16);
            InterfaceAddress entry{net::IpAddress::v6(b), std::nullopt};
            if (ifa->ifa_netmask != nullptr) {
                entry.prefixLength =
                    prefixFromMask(reinterpret_cast<const std::uint8_t*>(
                                       &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_netmask)->sin6_addr),
                                   16);
            }
            iface.addresses.push_back(entry);
        }
    }
    return interfaces;
}

std::vector<CpuInfoEntry> cpuInfoEntries(std::istream& in) {
    std::vector<CpuInfoEntry> entries;
    CpuInfoEntry current;
    bool any = false;
    auto flush = [&] {
        if (any) {
            entries.push_back(std::move(current));
        }
        current = CpuInfoEntry{};
        any = false;
    };
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) {
            flush();
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string key = line.substr(0, colon);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) {
            key.pop_back();
        }
        std::string value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') {
            value.erase(0, 1);
        }
        any = true;
        if (key == "model name") {
            current.modelName = value;
        } else if (key == "physical id") {
            current.physicalId = value;
        } else if (key == "core id") {
            current.coreId = value;
        }
    }
    flush();
    return entries;
}

namespace {

base::Result<std::vector<CpuInfoEntry>> readCpuInfo() {
    std::ifstream in("/proc/cpuinfo");
    if (!in) {
        return base::Error{"read /proc/cpuinfo: cannot open"};
    }
    return cpuInfoEntries(in);
}

} // namespace

base::Result<std::vector<ProcessorRecord>> processorRecords() {
    auto entries = readCpuInfo();
    if (!entries) {
        return base::Error{entries.error()};
    }
    std::map<std::string, std::string> packages;
    for (const auto& e : entries.value()) {
        if (!e.modelName.empty()) {
            packages.emplace(e.physicalId, e.modelName);
        }
    }
    std::vector<ProcessorRecord> records;
    for (auto& [id, name] : packages) {
        records.push_back({name});
    }
    return records;
}

base::Result<std::int64_t> physicalCoreCount() {
    auto entries = readCpuInfo();
    if (!entries) {
        return base::Error{entries.error()};
    }
    std::set<std::pair<std::string, std::string>> cores;
    for (const auto& e : entries.value()) {
        if (!e.coreId.empty()) {
            cores.emplace(e.physicalId, e.coreId);
        }
    }
    if (cores.empty()) {
        return base::Error{"read /proc/cpuinfo: no core ids"};
    }
    return static_cast<std::int64_t>(cores.size());
}

base::Result<std::int64_t> logicalProcessorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) {
            return static_cast<std::int64_t>(count);
        }
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online > 0) {
        return static_cast<std::int64_t>(online);
    }
    return base::Error{"logical processor count unavailable"};
}

PartitionList listPartitions() {
    PartitionList out;
    std::ifstream in("/proc/self/mounts");
    if (!in) {
        out.error = base::Error{"read /proc/self/mounts: cannot open"};
        return out;
    }
    out.partitions = partitionsFromMounts(in);
    return out;
}

std::vector<Partition> partitionsFromMounts(std::istream& in) {
    std::vector<Partition> partitions;
    // Block-device file systems only: the virtual ones (proc, sysfs, tmpfs,
    // cgroup ...) are not drives. The root is always one, also when a
    // container mounts it from an overlay.
    // The kernel puts one blank between fields and escapes only the blanks,
    // tabs, line feeds and backslashes of a path: any other byte, a carriage
    // return or a form feed too, is part of the path.
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        for (std::size_t start = 0; start <= line.size() && fields.size() < 3;) {
            const std::size_t blank = std::min(line.find(' ', start), line.size());
            if (blank > start) {
                fields.push_back(line.substr(start, blank - start));
            }
            start = blank + 1;
        }
        if (fields.size() < 3) {
            continue;
        }
        Partition p{unescapeMountField(fields[0]), unescapeMountField(fields[1]), fields[2]};
        if (p.device.rfind("/dev/", 0) != 0 && p.mountPoint != "/") {
            continue;
        }
        partitions.push_back(std::move(p));
    }
    return partitions;
}

} // namespace kestrune::host
