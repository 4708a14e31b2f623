// The readers of the files and values the inventory takes from the machine
// itself: the kernel's CPU and sound-card lists, os-release, dpkg's status
// file, AppStream and snap.yaml, hosts and resolv.conf, systemd unit files
// and their specifiers, pci.ids, the product key and install date values
// and the service manager's entry buffer. The first byte picks one; the
// rest is its input. Besides "no crash, no sanitizer report":
//  0 parseCpuList: at most the kernel's 8192 processors, each numbered below
//    it, and the numbers written as a list read back the same;
//  1 parseSoundCards: no more names than card lines, none blank-edged;
//  2 parseOsRelease: every key a shell name, and the fields written again
//    as double-quoted assignments read back the same;
//  3 parseDpkgStatus: every package named, its texts inside the file;
//  4 parseAppStream / parseSnapYaml: nothing longer than the text, no line
//    break in a snap version;
//  5 domainFromHosts / domainFromResolvConf: a domain of one word, taken
//    from the text, its trailing dot taken off;
//  6 applyUnitFile / commandLineOf / expandUnitSpecifiers: a file applied
//    twice leaves the same description and user, a text with every "%"
//    doubled expands to itself, and expansion grows a text by at most the
//    unit name per "%";
//  7 pciDeviceNames (two ids in the first eight bytes, then the list): a
//    name for every device asked, and only for those;
//  8 decodeProductKey: empty below 67 bytes, else five groups of five of
//    the key alphabet, with one "N" exactly when the newer layout is flagged;
//  9 formatInstallDate: "dd.mm.yyyy" of the value's UTC date;
// 10 walkServiceEntries: one visit per whole entry, each with the texts and
//    state the entry points to;
// 11 withServiceManagerState, on unit lists as the D-Bus calls decode them
//    (tab-separated lines: "F" name, display name and start mode from the
//    unit files; "U" a loaded unit's name, description and states; "S" a
//    unit file's state): one record per name, in order, every unit-file
//    service kept, only real services added, each status and start mode
//    one the report knows and the one its states give, and applying the
//    same lists again changes nothing;
// 12 modelFromCpuInfoText: at most one model, the rest of a line after its
//    colon, and a "model name" line put in front is the one taken;
// 13 numberAttributeOf / linkSpeedOf: a number read, written again in
//    decimal or hexadecimal, reads back the same; a link speed is whole
//    megabits below the cap, or 0.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf.h"
#include "sysinfo/app_bundles.h"
#include "sysinfo/asound_cards.h"
#include "sysinfo/cpu_linux.h"
#include "sysinfo/dpkg_status.h"
#include "sysinfo/install_date.h"
#include "sysinfo/os_release.h"
#include "sysinfo/pci_ids.h"
#include "sysinfo/product_key.h"
#include "sysinfo/resolver_files.h"
#include "sysinfo/service_tables.h"
#include "sysinfo/services_linux.h"
#include "sysinfo/adapters_linux.h"
#include "sysinfo/cpu_linux.h"
#include "sysinfo/files_linux.h"
#include "sysinfo/unit_files.h"

#include "fuzz_check.h"

namespace {

namespace sysinfo = kestrune::sysinfo;

constexpr std::string_view kBlanks = " \t\n\r\f\v";

bool blankEdged(std::string_view text) {
    return !text.empty() && (kBlanks.find(text.front()) != std::string_view::npos ||
                             kBlanks.find(text.back()) != std::string_view::npos);
}

std::size_t count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// The first line and what follows it.
std::pair<std::string_view, std::string_view> splitFirstLine(std::string_view input) {
    const std::size_t newline = input.find('\n');
    if (newline == std::string_view::npos) {
        return {input, {}};
    }
    return {input.substr(0, newline), input.substr(newline + 1)};
}

void fuzzCpuList(std::string_view text) {
    const auto numbers = sysinfo::parseCpuList(text);
    if (!numbers) {
        return;
    }
    require(!numbers->empty() && numbers->size() <= 8192, "processor count out of range");
    std::string again;
    for (const unsigned n : *numbers) {
        require(n < 8192, "processor number past the kernel's limit");
        again += (again.empty() ? "" : ",") + std::to_string(n);
    }
    require(sysinfo::parseCpuList(again) == numbers, "the list written again reads differently");
}

void fuzzSoundCards(std::string_view text) {
    const auto names = sysinfo::parseSoundCards(text);
    require(names.size() <= count(text, "]: "), "more cards than card lines");
    for (const auto& name : names) {
        require(!name.empty() && !blankEdged(name) && name.find('\n') == std::string::npos, "card name");
    }
}

bool shellName(std::string_view key) {
    if (key.empty() || (key.front() >= '0' && key.front() <= '9')) {
        return false;
    }
    for (const char c : key) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
            return false;
        }
    }
    return true;
}

void fuzzOsRelease(std::string_view text) {
    const auto fields = sysinfo::parseOsRelease(text);
    std::string again;
    for (const auto& [key, value] : fields) {
        require(shellName(key), "a key that is not a shell name");
        require(value.find('\n') == std::string::npos, "a value across lines");
        again += key + "=\"";
        for (const char c : value) {
            if (c == '"' || c == '\\' || c == '$' || c == '`') {
                again += '\\';
            }
            again += c;
        }
        again += "\"\n";
    }
    require(sysinfo::parseOsRelease(again) == fields, "the fields written again read differently");
    (void)sysinfo::osDisplayName(fields);
}

void fuzzDpkgStatus(std::string_view text) {
    const auto packages = sysinfo::parseDpkgStatus(text);
    // Every listed package had at least its name field.
    require(packages.size() <= count(text, ":"), "more packages than fields");
    for (const auto& package : packages) {
        require(!package.name.empty(), "a package without a name");
        require(package.name.size() + package.version.size() <= text.size(), "package texts past the file");
    }
}

void fuzzBundles(std::string_view text) {
    const auto stream = sysinfo::parseAppStream(text);
    require(stream.version.size() <= text.size() && stream.publisher.size() <= text.size(),
            "AppStream texts longer than the file");
    const auto snap = sysinfo::parseSnapYaml(text);
    require(snap.version.size() <= text.size() && snap.publisher.empty(), "snap texts");
    require(snap.version.find('\n') == std::string::npos, "snap version across lines");
}

// The resolver's own files separate words by blanks and tabs only; a
// carriage return stays part of a word, as it does for the C library.
constexpr std::string_view kWordSeparators = " \t\n";

bool oneWord(std::string_view domain) { return domain.find_first_of(kWordSeparators) == std::string_view::npos; }

// One trailing dot is taken off a name; a name that ends in more keeps the
// rest, as it was written.
bool oneDotTaken(std::string_view domain, std::string_view text) {
    return domain.empty() || domain.back() != '.' || text.find(std::string(domain) + ".") != std::string_view::npos;
}

void fuzzResolverFiles(std::string_view input) {
    const auto [hostName, hosts] = splitFirstLine(input);
    const std::string domain = sysinfo::domainFromHosts(hosts, hostName);
    require(oneWord(domain) && oneDotTaken(domain, hosts), "hosts domain form");
    require(domain.empty() || hosts.find(domain) != std::string_view::npos, "hosts domain not in the file");
    const std::string resolv = sysinfo::domainFromResolvConf(input);
    require(oneWord(resolv) && oneDotTaken(resolv, input), "resolv.conf domain form");
    require(resolv.empty() || input.find(resolv) != std::string_view::npos, "resolv.conf domain not in the file");
}

void fuzzUnitFile(std::string_view input) {
    const auto [unitName, text] = splitFirstLine(input);
    sysinfo::UnitSettings once;
    sysinfo::applyUnitFile(text, once);
    sysinfo::UnitSettings twice = once;
    sysinfo::applyUnitFile(text, twice);
    require(twice.description == once.description && twice.user == once.user, "a file applied twice differs");
    (void)sysinfo::commandLineOf(once.execStart);
    const std::string expanded = sysinfo::expandUnitSpecifiers(text, unitName);
    require(expanded.size() <= text.size() + count(text, "%") * unitName.size(), "expansion grew past its bound");
    std::string doubled;
    for (const char c : text) {
        doubled += c;
        if (c == '%') {
            doubled += '%';
        }
    }
    require(sysinfo::expandUnitSpecifiers(doubled, unitName) == text, "doubled percent signs do not read back");
}

void fuzzPciIds(std::string_view input) {
    std::set<sysinfo::PciId> wanted;
    for (std::size_t i = 0; i + 4 <= input.size() && i < 8; i += 4) {
        const auto byte = [&](std::size_t k) {
            return static_cast<std::uint16_t>(static_cast<unsigned char>(input[k]));
        };
        wanted.insert({static_cast<std::uint16_t>(byte(i) << 8 | byte(i + 1)),
                       static_cast<std::uint16_t>(byte(i + 2) << 8 | byte(i + 3))});
    }
    const auto names = sysinfo::pciDeviceNames(input.substr(input.size() < 8 ? input.size() : 8), wanted);
    require(names.size() == wanted.size(), "not one name per device asked");
    for (const auto& [id, name] : names) {
        require(wanted.count(id) == 1 && !name.empty(), "a name for a device not asked, or an empty one");
    }
}

void fuzzProductKey(std::span<const std::uint8_t> value) {
    const std::string key = sysinfo::decodeProductKey(value);
    if (value.size() < 67) {
        require(key.empty(), "a key from a short value");
        return;
    }
    require(key.size() == 29, "key length");
    constexpr std::string_view kAlphabet = "BCDFGHJKMPQRTVWXY2346789";
    std::size_t inserted = 0;
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (i % 6 == 5) {
            require(key[i] == '-', "key groups");
        } else if (key[i] == 'N') {
            ++inserted;
        } else {
            require(kAlphabet.find(key[i]) != std::string_view::npos, "key letter outside the alphabet");
        }
    }
    const bool newerLayout = (value[66] & 0x08) != 0;
    require(inserted == (newerLayout ? 1u : 0u), "the inserted N of the newer layout");
}

std::optional<std::tm> utc(std::time_t seconds) {
    std::tm out{};
    if (gmtime_r(&seconds, &out) == nullptr) {
        return std::nullopt;
    }
    return out;
}

void fuzzInstallDate(std::span<const std::uint8_t> value) {
    const std::string date = sysinfo::formatInstallDate(value, utc);
    if (value.size() < 4) {
        require(date.empty(), "a date from a short value");
        return;
    }
    std::uint32_t seconds = 0;
    for (int i = 3; i >= 0; --i) {
        seconds = seconds << 8 | value[static_cast<std::size_t>(i)];
    }
    if (seconds == 0) {
        require(date.empty(), "a date from zero");
        return;
    }
    const auto tm = utc(static_cast<std::time_t>(seconds));
    char expected[16];
    std::snprintf(expected, sizeof expected, "%02d.%02d.%04d", tm->tm_mday, tm->tm_mon + 1, tm->tm_year + 1900);
    require(date == expected, "install date is not the value's date");
}

// The entries point into a table of texts built from the input: each entry
// takes a state and the texts numbered by two of its bytes.
void fuzzServiceEntries(std::span<const std::uint8_t> input) {
    std::vector<std::u16string> texts;
    std::u16string current;
    for (const std::uint8_t b : input) {
        if (b == 0) {
            texts.push_back(current);
            current.clear();
        } else {
            current += static_cast<char16_t>(b < 0x80 ? b : 0x00C0 + b);
        }
    }
    texts.push_back(current);
    const std::size_t entries = input.size() / 8;
    std::vector<std::uint8_t> buffer(entries * sysinfo::kServiceEntrySize + input.size() % 8);
    std::vector<std::pair<std::string, std::string>> expected;
    for (std::size_t i = 0; i < entries; ++i) {
        const std::uint8_t* source = input.data() + i * 8;
        const std::u16string& name = texts[source[0] % texts.size()];
        const std::u16string& display = texts[source[1] % texts.size()];
        const char16_t* namePointer = (source[2] & 1) ? nullptr : name.c_str();
        const char16_t* displayPointer = display.c_str();
        std::uint8_t* entry = buffer.data() + i * sysinfo::kServiceEntrySize;
        std::memcpy(entry, &namePointer, sizeof namePointer);
        std::memcpy(entry + 8, &displayPointer, sizeof displayPointer);
        std::memcpy(entry + 20, source + 4, 4);
        expected.emplace_back(namePointer ? kestrune::base::utf16ToUtf8(name) : std::string(),
                              kestrune::base::utf16ToUtf8(display));
    }
    const std::uint32_t asked = static_cast<std::uint32_t>(entries + (input.empty() ? 0 : input[0] % 3));
    std::size_t visited = 0;
    sysinfo::walkServiceEntries(buffer.data(), buffer.size(), asked, [&](const sysinfo::ServiceEntry& entry) {
        require(visited < expected.size(), "an entry past the buffer visited");
        require(entry.name == expected[visited].first && entry.displayName == expected[visited].second, "entry texts");
        std::uint32_t state = 0;
        std::memcpy(&state, input.data() + visited * 8 + 4, 4);
        require(entry.currentState == state, "entry state");
        ++visited;
    });
    require(visited == entries, "not one visit per whole entry");
}

std::vector<std::string> tabFields(std::string_view line) {
    std::vector<std::string> fields;
    while (true) {
        const std::size_t tab = line.find('\t');
        fields.emplace_back(line.substr(0, tab));
        if (tab == std::string_view::npos) {
            return fields;
        }
        line.remove_prefix(tab + 1);
    }
}

bool sameServices(const std::vector<kestrune::protocol::SystemReportSvc>& a,
                  const std::vector<kestrune::protocol::SystemReportSvc>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].Name != b[i].Name || a[i].DisplayName != b[i].DisplayName || a[i].Status != b[i].Status ||
            a[i].StartupType != b[i].StartupType || a[i].BinaryPath != b[i].BinaryPath ||
            a[i].StartName != b[i].StartName) {
            return false;
        }
    }
    return true;
}

void fuzzServiceManager(std::string_view text) {
    std::vector<kestrune::protocol::SystemReportSvc> fromFiles;
    sysinfo::ServiceManagerState manager;
    std::set<std::string> fileNames;
    std::map<std::string, const sysinfo::BusUnit*> lastLoaded;
    std::size_t lines = 0;
    while (!text.empty() && lines++ < 256) {
        const std::size_t end = text.find('\n');
        const auto fields = tabFields(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const auto field = [&](std::size_t i) { return i < fields.size() ? fields[i] : std::string(); };
        if (field(0) == "F" && fileNames.insert(field(1)).second) {
            // The unit files give each service once, sorted.
            kestrune::protocol::SystemReportSvc service;
            service.Name = field(1);
            service.DisplayName = field(2);
            service.StartupType = sysinfo::startupTypeOf(field(3)); // one the files give
            service.Status = "unknown";
            fromFiles.push_back(service);
        } else if (field(0) == "U") {
            manager.units.push_back({field(1), field(2), field(3), field(4), field(5)});
        } else if (field(0) == "S") {
            manager.unitFileStates[field(1)] = field(2);
        }
    }
    std::sort(fromFiles.begin(), fromFiles.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
    for (const auto& unit : manager.units) {
        if (unit.name.ends_with(".service") && unit.loadState != "not-found") {
            lastLoaded[unit.name] = &unit;
        }
    }
    const auto merged = sysinfo::withServiceManagerState(fromFiles, manager);
    static const std::set<std::string> kStatuses = {"running", "stopped", "start_pending", "stop_pending", "unknown"};
    static const std::set<std::string> kStartupTypes = {"automatic", "disabled", "manual", "unknown"};
    std::set<std::string> names;
    for (std::size_t i = 0; i < merged.size(); ++i) {
        const auto& service = merged[i];
        require(i == 0 || merged[i - 1].Name < service.Name, "services not one per name, in order");
        names.insert(service.Name);
        require(fileNames.count(service.Name) == 1 || lastLoaded.count(service.Name) == 1,
                "a service neither in the unit files nor loaded");
        require(kStatuses.count(service.Status) == 1 && kStartupTypes.count(service.StartupType) == 1,
                "a status or start mode the report does not know");
        if (const auto loaded = lastLoaded.find(service.Name); loaded != lastLoaded.end()) {
            require(service.Status == sysinfo::serviceStatusOf(loaded->second->activeState, loaded->second->subState),
                    "a loaded service's status is not its states'");
        } else {
            require(service.Status == "stopped", "a service not loaded is not stopped");
        }
        if (const auto state = manager.unitFileStates.find(service.Name); state != manager.unitFileStates.end()) {
            require(service.StartupType == sysinfo::startupTypeOf(state->second), "a start mode not its file state's");
        }
    }
    for (const auto& name : fileNames) {
        require(names.count(name) == 1, "a unit-file service dropped");
    }
    require(sameServices(sysinfo::withServiceManagerState(merged, manager), merged),
            "the same lists applied again change the services");
}

void fuzzCpuInfoModel(std::string_view text) {
    const auto model = sysinfo::modelFromCpuInfoText(text);
    require(model.size() <= 1, "more than one model");
    if (!model.empty()) {
        require(model.front().modelName.find('\n') == std::string::npos, "a model across lines");
        require(text.find(":" + model.front().modelName) != std::string_view::npos ||
                    text.find(": " + model.front().modelName) != std::string_view::npos,
                "a model that is no line's rest");
    }
    const std::string name = "Example CPU @ 2.40GHz";
    const auto first = sysinfo::modelFromCpuInfoText("model name\t: " + name + "\n" + std::string(text));
    require(first.size() == 1 && first.front().modelName == name, "the first model line not taken");
}

void fuzzNumberAttribute(std::string_view text) {
    const auto number = sysinfo::numberAttributeOf(text);
    if (number) {
        require(sysinfo::numberAttributeOf(std::to_string(*number) + "\n") == number, "decimal read back");
        char hex[24];
        std::snprintf(hex, sizeof hex, "0x%llx\n", static_cast<unsigned long long>(*number));
        require(sysinfo::numberAttributeOf(hex) == number, "hexadecimal read back");
    }
    const std::uint64_t speed = sysinfo::linkSpeedOf(text);
    require(speed % 1000000 == 0 && speed < 10000000ull * 1000000ull, "link speed not whole megabits below the cap");
    require(speed == 0 || (number && speed == *number * 1000000), "link speed not the attribute's megabits");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 14) {
    case 0:
        fuzzCpuList(text);
        break;
    case 1:
        fuzzSoundCards(text);
        break;
    case 2:
        fuzzOsRelease(text);
        break;
    case 3:
        fuzzDpkgStatus(text);
        break;
    case 4:
        fuzzBundles(text);
        break;
    case 5:
        fuzzResolverFiles(text);
        break;
    case 6:
        fuzzUnitFile(text);
        break;
    case 7:
        fuzzPciIds(text);
        break;
    case 8:
        fuzzProductKey(bytes);
        break;
    case 9:
        fuzzInstallDate(bytes);
        break;
    case 10:
        fuzzServiceEntries(bytes);
        break;
    case 11:
        fuzzServiceManager(text);
        break;
    case 12:
        fuzzCpuInfoModel(text);
        break;
    default:
        fuzzNumberAttribute(text);
        break;
    }
    return 0;
}
