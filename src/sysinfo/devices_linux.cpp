#include "sysinfo/devices_linux.h"

#include <set>

#include "sysinfo/asound_cards.h"
#include "sysinfo/collectors.h"
#include "sysinfo/pci_devices_linux.h"

namespace kestrune::sysinfo {
namespace {

constexpr std::uint32_t kDisplayClass = 0x03;      // class byte
constexpr std::uint32_t kAudioSubclass = 0x0401;   // multimedia audio controller
constexpr std::uint32_t kHdAudioSubclass = 0x0403; // high definition audio device

std::vector<PciDevice> devicesWhere(const FsPath& root, bool (*keep)(std::uint32_t classCode)) {
    std::vector<PciDevice> kept;
    for (auto& device : pciDevicesUnder(root)) {
        if (keep(device.classCode)) {
            kept.push_back(std::move(device));
        }
    }
    return kept;
}

std::map<PciId, std::string> namesOf(const FsPath& root, const std::vector<PciDevice>& devices) {
    // The set folds duplicates, so two identical cards share one lookup and one name.
    std::set<PciId> ids;
    for (const auto& device : devices) {
        ids.insert(device.id);
    }
    return pciNamesUnder(root, ids);
}

} // namespace

std::vector<protocol::SystemReportGPU> graphicsUnder(const FsPath& root) {
    // The top byte is the class: 0x030200 >> 16 is 0x03, so display controllers pass whatever
    // their subclass.
    const auto devices = devicesWhere(root, [](std::uint32_t classCode) { return (classCode >> 16) == kDisplayClass; });
    const auto names = namesOf(root, devices);
    std::vector<protocol::SystemReportGPU> graphics;
    for (const auto& device : devices) {
        protocol::SystemReportGPU gpu;
        // at() throws for an id without an entry, so pciNamesUnder has to answer for each id it is
        // given.
        gpu.Name = names.at(device.id);
        if (const auto bytes = readNumberAttribute(device.path / "mem_info_vram_total")) {
            // Bytes to whole MiB: 8589934592 >> 20 is 8192.
            gpu.VRAMMib = static_cast<std::int64_t>(*bytes >> 20);
        }
        graphics.push_back(std::move(gpu));
    }
    return graphics;
}

std::vector<std::string> soundCardsUnder(const FsPath& root) {
    if (auto cards = readWholeFile(underRoot(root, "/proc/asound/cards"))) {
        auto names = parseSoundCards(cards.value());
        // A card list that names nothing falls through to the bus, as an unreadable one does.
        if (!names.empty()) {
            return names;
        }
    }
    const auto devices = devicesWhere(root, [](std::uint32_t classCode) {
        // Shifting by 8 keeps class and subclass: 0x040300 becomes 0x0403.
        return (classCode >> 8) == kAudioSubclass || (classCode >> 8) == kHdAudioSubclass;
    });
    const auto names = namesOf(root, devices);
    std::vector<std::string> sound;
    for (const auto& device : devices) {
        sound.push_back(names.at(device.id));
    }
    return sound;
}

void collectGraphics(protocol::SystemReport& report) { report.Graphics = graphicsUnder("/"); }

void collectSoundCards(protocol::SystemReport& report) { report.SoundCards = soundCardsUnder("/"); }

} // namespace kestrune::sysinfo
