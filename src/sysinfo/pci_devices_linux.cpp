#include "sysinfo/pci_devices_linux.h"

#include <array>
#include <string_view>

namespace kestrune::sysinfo {

std::optional<PciId> pciIdOf(const FsPath& deviceFolder) {
    const auto vendor = readNumberAttribute(deviceFolder / "vendor");
    const auto device = readNumberAttribute(deviceFolder / "device");
    // The range is checked before narrowing to 16 bits, since 0x18086 would otherwise be cut to
    // 0x8086 and pass for another vendor.
    if (!vendor || !device || *vendor > 0xFFFF || *device > 0xFFFF) {
        return std::nullopt;
    }
    return PciId{static_cast<std::uint16_t>(*vendor), static_cast<std::uint16_t>(*device)};
}

std::vector<PciDevice> pciDevicesUnder(const FsPath& root) {
    std::vector<PciDevice> devices;
    const FsPath folder = underRoot(root, "/sys/bus/pci/devices");
    for (const auto& address : directoryNames(folder)) {
        PciDevice device;
        device.path = folder / address;
        const auto id = pciIdOf(device.path);
        const auto classCode = readNumberAttribute(device.path / "class");
        if (!id || !classCode) {
            continue;
        }
        device.id = *id;
        device.classCode = static_cast<std::uint32_t>(*classCode);
        devices.push_back(std::move(device));
    }
    return devices;
}

std::map<PciId, std::string> pciNamesUnder(const FsPath& root, const std::set<PciId>& ids) {
    if (ids.empty()) {
        return {};
    }
    static constexpr std::array<std::string_view, 3> kLists = {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids",
                                                               "/usr/share/pci.ids"};
    for (std::string_view list : kLists) {
        if (auto text = readWholeFile(underRoot(root, list))) {
            return pciDeviceNames(text.value(), ids);
        }
    }
    return pciDeviceNames({}, ids);
}

} // namespace kestrune::sysinfo
