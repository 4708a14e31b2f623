#include "sysinfo/devices_windows.h"

#include "os/registry_windows.h"
#include "base/utf.h"
#include "sysinfo/collectors.h"
#include "sysinfo/registry_windows.h"

namespace kestrune::sysinfo {
namespace {

std::string join(std::string_view parent, std::string_view child) {
    std::string out(parent);
    out += '\\';
    out += child;
    return out;
}

// A value that cannot be read counts as empty.
std::string stringOrEmpty(HKEY root, std::string_view path, std::string_view name) {
    auto read = getRegistryStringValue(root, path, name);
    return read.ok() ? read.value : std::string();
}

// Names of the subkeys of `path`, in enumeration order; false when the key
// cannot be opened. The key is closed again before anything below it is read.
bool subkeyNames(HKEY root, std::string_view path, std::vector<std::string>& names) {
    auto key = os::RegKey::open(root, base::toWide(path));
    if (!key.ok()) {
        return false;
    }
    for (DWORD index = 0;; ++index) {
        auto name = key.value.subkeyName(index);
        if (!name.ok()) {
            break;
        }
        names.push_back(base::fromWide(name.value));
    }
    return true;
}

std::string adapterName(HKEY root, const std::string& path) {
    // "DriverDesc" only stands in for a "Device Description" that cannot be
    // read; one that reads as empty leaves the entry unnamed.
    auto description = getRegistryStringValue(root, path, "Device Description");
    if (description.ok()) {
        return description.value;
    }
    return stringOrEmpty(root, path, "DriverDesc");
}

// "FriendlyName" at `first`, or at `second` when that is empty; nothing when
// both are.
void appendFriendlyName(std::vector<std::string>& names, HKEY root, const std::string& first,
                        const std::string& second) {
    std::string name = stringOrEmpty(root, first, "FriendlyName");
    if (name.empty()) {
        name = stringOrEmpty(root, second, "FriendlyName");
    }
    if (!name.empty()) {
        names.push_back(std::move(name));
    }
}

} // namespace

std::int64_t videoMemoryMib(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < 4) {
        return 0;
    }
    const std::size_t count = bytes.size() < 8 ? bytes.size() : 8;
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < count; ++i) {
        size |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    }
    return static_cast<std::int64_t>(size >> 20);
}

std::vector<protocol::SystemReportGPU> getGraphicsFrom(HKEY root, std::string_view videoPath) {
    std::vector<protocol::SystemReportGPU> gpus;
    std::vector<std::string> entries;
    if (!subkeyNames(root, videoPath, entries)) {
        return gpus;
    }
    for (const auto& entry : entries) {
        const std::string path = join(join(videoPath, entry), "0000");
        std::string name = adapterName(root, path);
        if (name.empty()) {
            continue;
        }
        std::int64_t vram = 0;
        auto memory = getRegistryBinaryValue(root, path, "HardwareInformation.MemorySize");
        if (memory.ok()) {
            vram = videoMemoryMib(memory.value);
        }
        gpus.push_back({std::move(name), vram});
    }
    return gpus;
}

std::vector<std::string> getSoundCardsFrom(HKEY root, std::string_view rootEnumPath) {
    std::vector<std::string> cards;
    std::vector<std::string> devices;
    if (!subkeyNames(root, rootEnumPath, devices)) {
        return cards;
    }
    for (const auto& device : devices) {
        const std::string path = join(rootEnumPath, device);
        const std::string deviceClass = stringOrEmpty(root, path, "Class");
        // The two levels spell the endpoint class differently and look for the
        // friendly name in opposite order; both are how the system records them.
        if (deviceClass == "AUDIOENDPOINT" || deviceClass == "MEDIA") {
            appendFriendlyName(cards, root, path, path + "\\Device Parameters");
            continue;
        }
        std::vector<std::string> instances;
        if (!subkeyNames(root, path, instances)) {
            continue;
        }
        for (const auto& instance : instances) {
            const std::string child = join(path, instance);
            const std::string instanceClass = stringOrEmpty(root, child, "Class");
            if (instanceClass != "AudioEndpoint" && instanceClass != "MEDIA") {
                continue;
            }
            appendFriendlyName(cards, root, child + "\\Device Parameters", child);
        }
    }
    return cards;
}

void collectGraphics(protocol::SystemReport& report) {
    report.Graphics = getGraphicsFrom(HKEY_LOCAL_MACHINE, kVideoKeyPath);
}

void collectSoundCards(protocol::SystemReport& report) {
    report.SoundCards = getSoundCardsFrom(HKEY_LOCAL_MACHINE, kRootEnumKeyPath);
}

} // namespace kestrune::sysinfo
