#include "sysinfo/adapters_linux.h"

#include <map>
#include <optional>
#include <set>

#include "sysinfo/adapters.h"
#include "sysinfo/collectors.h"
#include "sysinfo/pci_devices_linux.h"

namespace kestrune::sysinfo {
namespace {

constexpr std::uint64_t kBitsPerMegabit = 1000000;
// Above any real link; the kernel writes -1 or 2^32 - 1 for "unknown".
constexpr std::uint64_t kMaxMegabits = 10000000;

// The PCI function behind an interface: the device itself, or for a virtio
// interface the PCI function the virtio device sits on.
std::optional<PciId> pciFunctionOf(const FsPath& root, const FsPath& device) {
    const auto subsystem = linkTargetUnderRoot(root, device / "subsystem");
    if (!subsystem) {
        return std::nullopt;
    }
    const std::string bus = subsystem->filename().string();
    if (bus == "pci") {
        return pciIdOf(device);
    }
    if (bus == "virtio") {
        std::error_code error;
        const FsPath real = std::filesystem::canonical(device, error);
        return error ? std::nullopt : pciIdOf(real.parent_path());
    }
    return std::nullopt;
}

// Reading the speed of a link that is down fails; it stays 0.
std::uint64_t linkSpeed(const FsPath& folder) { return linkSpeedOf(readAttribute(folder / "speed")); }

} // namespace

std::uint64_t linkSpeedOf(std::string_view speedFile) {
    const auto megabits = numberAttributeOf(speedFile);
    if (!megabits || *megabits == 0 || *megabits >= kMaxMegabits) {
        return 0;
    }
    return *megabits * kBitsPerMegabit;
}

void applyNetDevices(std::vector<protocol::SystemReportAdapter>& adapters,
                     const std::vector<host::NetInterface>& interfaces, const FsPath& root) {
    const FsPath net = underRoot(root, "/sys/class/net");
    std::vector<const host::NetInterface*> physical;
    std::map<std::string, std::optional<PciId>> functions;
    std::set<PciId> ids;
    for (const auto& iface : interfaces) {
        const FsPath device = net / iface.name / "device";
        if (iface.loopback || !entryExists(device)) {
            continue;
        }
        physical.push_back(&iface);
        auto function = pciFunctionOf(root, device);
        if (function) {
            ids.insert(*function);
        }
        functions[iface.name] = function;
    }
    const auto names = pciNamesUnder(root, ids);
    for (const auto* iface : physical) {
        protocol::SystemReportAdapter* adapter = nullptr;
        for (auto& listed : adapters) {
            if (listed.Name == iface->name) {
                adapter = &listed;
                break;
            }
        }
        if (adapter == nullptr) {
            adapter = &adapters.emplace_back();
            adapter->Name = iface->name;
            adapter->MAC = iface->hardwareAddr;
        }
        const auto& function = functions[iface->name];
        adapter->Physical = true;
        adapter->Speed = linkSpeed(net / iface->name);
        adapter->InterfaceDescription = function ? names.at(*function) : std::string();
    }
}

// The live interfaces first, then what sysfs says about the hardware behind
// them.
void collectAdapters(protocol::SystemReport& report) {
    auto interfaces = host::listInterfaces();
    if (!interfaces) {
        return;
    }
    auto adapters = adaptersFromInterfaces(interfaces.value());
    applyNetDevices(adapters, interfaces.value(), "/");
    // No adapter at all is written as null, like a failed interface list.
    if (!adapters.empty()) {
        report.Adapters = std::move(adapters);
    }
}

} // namespace kestrune::sysinfo
