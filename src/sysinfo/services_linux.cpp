#include "sysinfo/services_linux.h"

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "base/log.h"
#include "sysinfo/collectors.h"
#include "sysinfo/unit_files.h"

namespace kestrune::sysinfo {
namespace {

// In systemd's order of precedence: a unit defined in an earlier folder
// hides the same name in a later one. Links in the first two (the
// administrator's and the runtime's) are what enabling and masking write.
constexpr std::array<std::string_view, 5> kUnitFolders = {
    "/etc/systemd/system",     "/run/systemd/system", "/usr/local/lib/systemd/system",
    "/usr/lib/systemd/system", "/lib/systemd/system",
};
constexpr std::size_t kEnablingFolders = 2;

constexpr std::string_view kSuffix = ".service";

// Each of the two calls to the service manager; a manager that does not
// answer in time leaves the unit files' view.
constexpr std::chrono::milliseconds kServiceManagerTimeout{5000};

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool isTemplate(std::string_view name) { return endsWith(name, "@.service"); }

bool isInstance(std::string_view name) { return name.find('@') != std::string_view::npos && !isTemplate(name); }

// "getty@tty1.service" -> "getty@.service".
std::string templateOf(std::string_view instance) {
    return std::string(instance.substr(0, instance.find('@') + 1)) + std::string(kSuffix);
}

// An entry of a unit folder: a link there is a unit, never a folder, and
// its target may lie outside the root being read.
bool isDirectory(const FsPath& path) {
    std::error_code error;
    return std::filesystem::is_directory(std::filesystem::symlink_status(path, error));
}

// The folder itself, reached through the links on its way (on merged-/usr
// systems /lib is a link to usr/lib): its real path, or nullopt when it is
// no folder.
std::optional<FsPath> realFolder(const FsPath& path) {
    std::error_code error;
    if (!std::filesystem::is_directory(path, error)) {
        return std::nullopt;
    }
    FsPath real = std::filesystem::canonical(path, error);
    return error ? std::nullopt : std::optional<FsPath>(std::move(real));
}

struct UnitCatalogue {
    std::vector<FsPath> folders; // the unit folders that exist, in precedence order
    // Per name, its definitions from the most important folder down; the
    // first decides whether the unit is masked.
    std::map<std::string, std::vector<FsPath>> files;
    std::set<std::string> masked;
    std::set<std::string> aliases;
    std::set<std::string> enabled;
    std::set<std::string> instances;
};

void addDefinition(UnitCatalogue& units, const FsPath& root, const FsPath& entry, const std::string& name,
                   bool enablingFolder) {
    const bool known = units.files.count(name) != 0 || units.masked.count(name) != 0 || units.aliases.count(name) != 0;
    if (!isSymlink(entry)) {
        units.files[name].push_back(entry);
        return;
    }
    std::error_code error;
    const FsPath raw = std::filesystem::read_symlink(entry, error);
    if (error) {
        return;
    }
    if (raw == "/dev/null") {
        if (!known) {
            units.masked.insert(name);
        }
        return;
    }
    const std::string targetName = raw.filename().string();
    if (targetName != name) {
        // Another name for a unit defined elsewhere; an alias link made by
        // enabling counts as enablement of the unit it names.
        if (!known) {
            units.aliases.insert(name);
        }
        if (enablingFolder) {
            units.enabled.insert(targetName);
        }
        return;
    }
    // A unit file linked in from outside the unit folders.
    if (auto target = linkTargetUnderRoot(root, entry)) {
        units.files[name].push_back(*target);
    }
}

void addDependencyLinks(UnitCatalogue& units, const FsPath& folder, bool enablingFolder) {
    for (const auto& sub : directoryNames(folder)) {
        if (!endsWith(sub, ".wants") && !endsWith(sub, ".requires") && !endsWith(sub, ".upholds")) {
            continue;
        }
        for (const auto& name : directoryNames(folder / sub)) {
            if (!endsWith(name, kSuffix) || isTemplate(name)) {
                continue;
            }
            if (enablingFolder) {
                units.enabled.insert(name);
            }
            if (isInstance(name)) {
                units.instances.insert(name);
            }
        }
    }
}

UnitCatalogue catalogue(const FsPath& root) {
    UnitCatalogue units;
    std::set<FsPath> seen;
    for (std::size_t i = 0; i < kUnitFolders.size(); ++i) {
        const FsPath folder = underRoot(root, kUnitFolders[i]);
        const auto real = realFolder(folder);
        if (!real || !seen.insert(*real).second) {
            continue; // missing, or the same folder under a second name
        }
        units.folders.push_back(folder);
        const bool enabling = i < kEnablingFolders;
        for (const auto& name : directoryNames(folder)) {
            if (!endsWith(name, kSuffix) || isDirectory(folder / name)) {
                continue;
            }
            addDefinition(units, root, folder / name, name, enabling);
        }
        addDependencyLinks(units, folder, enabling);
    }
    return units;
}

// The drop-ins of `name` by file name, the most important folder's file
// winning where two share a name; systemd applies them in name order.
std::map<std::string, FsPath> dropIns(const UnitCatalogue& units, const std::string& name) {
    std::vector<std::string> dropInFolders = {"service.d", name + ".d"};
    if (isInstance(name)) {
        dropInFolders.insert(dropInFolders.begin() + 1, templateOf(name) + ".d");
    }
    std::map<std::string, FsPath> files;
    for (const auto& folder : units.folders) {
        for (const auto& dropIn : dropInFolders) {
            for (const auto& file : directoryNames(folder / dropIn)) {
                if (endsWith(file, ".conf")) {
                    files.emplace(file, folder / dropIn / file);
                }
            }
        }
    }
    return files;
}

UnitSettings settingsOf(const UnitCatalogue& units, const std::string& name) {
    UnitSettings settings;
    auto files = units.files.find(name);
    if (files == units.files.end() && isInstance(name)) {
        files = units.files.find(templateOf(name));
    }
    if (files != units.files.end()) {
        for (const auto& file : files->second) {
            if (auto text = readWholeFile(file)) {
                applyUnitFile(text.value(), settings);
                break;
            }
        }
    }
    for (const auto& [fileName, path] : dropIns(units, name)) {
        if (auto text = readWholeFile(path)) {
            applyUnitFile(text.value(), settings);
        }
    }
    return settings;
}

protocol::SystemReportSvc serviceEntry(const UnitCatalogue& units, const std::string& name) {
    // A masked unit cannot start, but the file it hides still says what the
    // service is, which is worth showing.
    const UnitSettings settings = settingsOf(units, name);
    protocol::SystemReportSvc service;
    service.Name = name;
    service.DisplayName = expandUnitSpecifiers(settings.description, name);
    service.Status = "unknown";
    if (units.masked.count(name) != 0) {
        service.StartupType = "disabled";
    } else if (units.enabled.count(name) != 0) {
        service.StartupType = "automatic";
    } else {
        service.StartupType = "manual";
    }
    service.BinaryPath = expandUnitSpecifiers(commandLineOf(settings.execStart), name);
    service.StartName = expandUnitSpecifiers(settings.user, name);
    return service;
}

} // namespace

base::Result<std::vector<protocol::SystemReportSvc>> servicesFromUnitFiles(const FsPath& root) {
    const UnitCatalogue units = catalogue(root);
    if (units.folders.empty()) {
        return base::Error{"no systemd unit folder"};
    }
    std::set<std::string> names;
    for (const auto& [name, files] : units.files) {
        if (!isTemplate(name) && units.aliases.count(name) == 0) {
            names.insert(name);
        }
    }
    for (const auto& name : units.masked) {
        names.insert(name);
    }
    for (const auto& name : units.instances) {
        if (units.files.count(name) != 0 || units.files.count(templateOf(name)) != 0) {
            names.insert(name);
        }
    }
    std::vector<protocol::SystemReportSvc> services;
    services.reserve(names.size());
    for (const auto& name : names) {
        services.push_back(serviceEntry(units, name));
    }
    return services;
}

std::string serviceStatusOf(const std::string& activeState, const std::string& subState) {
    if (activeState == "active" || activeState == "reloading") {
        return subState == "exited" ? "stopped" : "running";
    }
    if (activeState == "inactive" || activeState == "failed") {
        return "stopped";
    }
    if (activeState == "activating") {
        return "start_pending";
    }
    if (activeState == "deactivating") {
        return "stop_pending";
    }
    return "unknown";
}

std::string startupTypeOf(const std::string& unitFileState) {
    if (unitFileState == "enabled" || unitFileState == "enabled-runtime") {
        return "automatic";
    }
    if (unitFileState == "masked" || unitFileState == "masked-runtime") {
        return "disabled";
    }
    static const std::set<std::string> kOnDemand = {"static",         "disabled", "indirect",  "linked",
                                                    "linked-runtime", "alias",    "generated", "transient"};
    return kOnDemand.count(unitFileState) != 0 ? "manual" : "unknown";
}

std::vector<protocol::SystemReportSvc> withServiceManagerState(std::vector<protocol::SystemReportSvc> fromFiles,
                                                               const ServiceManagerState& manager) {
    std::map<std::string, protocol::SystemReportSvc> services;
    for (auto& service : fromFiles) {
        // Known to the manager through its unit file, but not loaded: it is
        // not running.
        service.Status = "stopped";
        services.emplace(service.Name, std::move(service));
    }
    for (const auto& unit : manager.units) {
        if (!endsWith(unit.name, kSuffix) || unit.loadState == "not-found") {
            continue; // only referenced by another unit; there is no such service
        }
        auto [it, added] = services.try_emplace(unit.name);
        protocol::SystemReportSvc& service = it->second;
        if (added) {
            service.Name = unit.name;
            service.StartupType = "unknown";
        }
        if (!unit.description.empty()) {
            service.DisplayName = unit.description;
        }
        service.Status = serviceStatusOf(unit.activeState, unit.subState);
    }
    for (auto& [name, service] : services) {
        if (auto state = manager.unitFileStates.find(name); state != manager.unitFileStates.end()) {
            service.StartupType = startupTypeOf(state->second);
        }
    }
    std::vector<protocol::SystemReportSvc> list;
    list.reserve(services.size());
    for (auto& [name, service] : services) {
        list.push_back(std::move(service));
    }
    return list;
}

base::Result<std::vector<protocol::SystemReportSvc>> servicesUnder(const FsPath& root, const std::string& bus) {
    auto services = servicesFromUnitFiles(root);
    if (!services) {
        base::logLine("sysinfo: services: " + services.error());
        return services;
    }
    if (bus.empty()) {
        return services;
    }
    auto manager = queryServiceManager(bus, kServiceManagerTimeout);
    if (!manager) {
        base::logLine("sysinfo: services: service manager: " + manager.error());
        return services;
    }
    return withServiceManagerState(std::move(services.value()), manager.value());
}

base::Result<std::vector<protocol::SystemReportSvc>> readServices() { return servicesUnder("/", systemBusAddress()); }

} // namespace kestrune::sysinfo
