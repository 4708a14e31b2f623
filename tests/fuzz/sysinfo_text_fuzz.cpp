// The readers of what Windows tools print, which build and run on every
// target: the JSON scanner, the tool-output decoding, the disk lists of
// PowerShell and wmic, the adapter list of Get-NetAdapter, and the rpm
// query. The first byte picks one; the rest is its input. Besides "no
// crash, no sanitizer report" each checks what must hold for every input:
//  0 splitJSONArray / trimSpace: the objects found, written again as an
//    array, are found again unchanged; trimming is idempotent;
//  1 getJSONStringField / getJSONInt64Field (name, a newline, an object):
//    a member written with any name and value is read back;
//  2 toolOutputText: UTF-16 output becomes valid UTF-8, and any text sent
//    through UTF-16LE with a byte-order mark comes back as itself;
//  3 the PowerShell and wmic disk readers: every disk has a model that is
//    also its name and no surrounding blanks, and sizes are never negative
//    from PowerShell;
//  4 applyNetAdapterJSON: the first pass stays in front, appended adapters
//    are physical and named, and applying the same output twice appends
//    nothing more (nor, with unique names, changes a flag), checked on one
//    input in sixteen;
//  5 parseRpmQuery: no signing key is listed as a package;
//  6 the storage device descriptor the disk query returns: its texts end
//    at their NUL and stay inside the bytes the descriptor claims, and the
//    friendly name made of them is never empty nor padded;
//  7 the adapter table's rows: their route to the adapters agrees with the
//    Get-NetAdapter route over the same entries, and link speeds written
//    as the cmdlet writes them read back.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf.h"
#include "sysinfo/adapters.h"
#include "sysinfo/disk_text.h"
#include "sysinfo/interface_table.h"
#include "sysinfo/json_scan.h"
#include "sysinfo/rpm_query.h"
#include "sysinfo/storage_properties.h"

namespace {

namespace sysinfo = kestrune::sysinfo;
using kestrune::protocol::SystemReportAdapter;

void check(bool condition, const char* what) {
    if (!condition) {
        std::fputs(what, stderr);
        std::fputc('\n', stderr);
        __builtin_trap();
    }
}

constexpr std::string_view kBlanks = " \t\n\r\f\v";

bool trimmed(std::string_view text) {
    return text.empty() || (kBlanks.find(text.front()) == std::string_view::npos &&
                            kBlanks.find(text.back()) == std::string_view::npos);
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

void fuzzJSONArray(std::string_view text) {
    const std::string_view cut = sysinfo::trimSpace(text);
    check(trimmed(cut) && text.find(cut) != std::string_view::npos, "trimSpace left blanks or invented text");
    check(sysinfo::trimSpace(cut) == cut, "trimSpace not idempotent");

    const auto objects = sysinfo::splitJSONArray(text);
    std::string again = "[";
    std::size_t from = 0;
    for (const auto& object : objects) {
        check(object.size() >= 2 && object.front() == '{' && object.back() == '}', "object not in braces");
        const auto at = text.find(object, from);
        check(at != std::string_view::npos, "object not in the text, or out of order");
        from = at + object.size();
        again += object + ",";
    }
    again += "]";
    check(sysinfo::splitJSONArray(again) == objects, "objects written again are found differently");
}

void fuzzJSONFields(std::string_view input) {
    const auto newline = input.find('\n');
    if (newline == std::string_view::npos) {
        return;
    }
    const std::string_view name = input.substr(0, newline);
    const std::string_view object = input.substr(newline + 1);
    const std::string text = sysinfo::getJSONStringField(object, name);
    check(text.find('"') == std::string::npos, "string member runs past its closing quote");
    if (!text.empty()) {
        check(object.find(text) != std::string_view::npos, "string member not in the object");
    }
    check(sysinfo::getJSONInt64Field(object, name) >= 0, "negative integer member");

    // The same name, first in a fresh object, with the body as a value. A
    // name with a quote could end the needle early; such names are not ours.
    if (name.find('"') != std::string_view::npos) {
        return;
    }
    const std::string value(object.substr(0, object.find('"')));
    const std::string member = "{\"" + std::string(name) + "\": \"" + value + "\"}";
    check(sysinfo::getJSONStringField(member, name) == value, "string member not read back");
    std::uint64_t bits = 0;
    std::memcpy(&bits, object.data(), std::min(object.size(), sizeof bits));
    const auto number = static_cast<std::int64_t>(bits >> 1);
    const std::string numeric = "{\"" + std::string(name) + "\":" + std::to_string(number) + "}";
    check(sysinfo::getJSONInt64Field(numeric, name) == number, "integer member not read back");
}

void fuzzToolOutput(std::string_view bytes) {
    const std::string text = sysinfo::toolOutputText(bytes);
    if (text != bytes) {
        check(kestrune::base::sanitizeUtf8(text) == text, "converted output is not valid UTF-8");
    }
    const std::u16string units = kestrune::base::utf8ToUtf16(bytes);
    std::string wire = "\xFF\xFE";
    for (const char16_t unit : units) {
        wire += static_cast<char>(unit & 0xFF);
        wire += static_cast<char>(unit >> 8);
    }
    check(sysinfo::toolOutputText(wire) == kestrune::base::sanitizeUtf8(bytes), "UTF-16 round trip changed the text");
}

void fuzzDisks(std::string_view output) {
    for (const auto& disk : sysinfo::physicalDisksFromPowerShell(output)) {
        check(!disk.Model.empty() && disk.Name == disk.Model, "PowerShell disk without a model name");
        check(disk.Model.find('"') == std::string::npos, "PowerShell model runs past its quote");
        check(disk.Size >= 0, "negative PowerShell size");
    }
    for (const auto& disk : sysinfo::physicalDisksFromWMIC(output)) {
        check(!disk.Model.empty() && disk.Name == disk.Model, "wmic disk without a model name");
        for (const std::string* field : {&disk.Model, &disk.MediaType, &disk.Interface}) {
            check(trimmed(*field) && field->find_first_of("\r\n") == std::string::npos, "wmic value not one line");
        }
    }
}

bool sameAdapters(const std::vector<SystemReportAdapter>& a, const std::vector<SystemReportAdapter>& b,
                  bool comparePhysical) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].Name != b[i].Name || a[i].InterfaceDescription != b[i].InterfaceDescription || a[i].MAC != b[i].MAC ||
            a[i].Speed != b[i].Speed || (comparePhysical && a[i].Physical != b[i].Physical)) {
            return false;
        }
    }
    return true;
}

// Windows names adapters uniquely; output that repeats a name (one entry
// physical, another not) has no single right flag for it.
bool namesUnique(std::string_view output) {
    const std::string_view text = sysinfo::trimSpace(output);
    const std::string array = !text.empty() && text.front() == '[' ? std::string(text) : "[" + std::string(text) + "]";
    std::set<std::string> names;
    for (const auto& object : sysinfo::splitJSONArray(array)) {
        const std::string name = sysinfo::getJSONStringField(object, "Name");
        if (!name.empty() && !names.insert(lower(name)).second) {
            return false;
        }
    }
    return true;
}

// The second application, which checks that one changes nothing more, runs
// for one input in sixteen (picked by the input, so a failure reproduces):
// the reader then costs about one pass per input, and any input still gets
// its turn as the fuzzer mutates it.
bool sampled(std::string_view input) {
    std::uint32_t hash = 2166136261u ^ static_cast<std::uint32_t>(input.size());
    for (std::size_t i = 0; i < input.size() && i < 64; ++i) {
        hash = (hash ^ static_cast<unsigned char>(input[i])) * 16777619u;
    }
    return (hash >> 28) == 0;
}

void fuzzNetAdapters(std::string_view output) {
    std::vector<SystemReportAdapter> firstPass(2);
    firstPass[0].Name = "Ethernet";
    firstPass[0].MAC = "00:11:22:33:44:55";
    firstPass[1].Name = "Wi-Fi";
    std::vector<SystemReportAdapter> adapters = firstPass;
    sysinfo::applyNetAdapterJSON(adapters, output);
    check(adapters.size() >= firstPass.size(), "first-pass adapter dropped");
    for (std::size_t i = 0; i < firstPass.size(); ++i) {
        check(adapters[i].Name == firstPass[i].Name && adapters[i].MAC == firstPass[i].MAC, "first pass changed");
    }
    for (std::size_t i = firstPass.size(); i < adapters.size(); ++i) {
        const auto& added = adapters[i];
        check(added.Physical && !added.Name.empty(), "appended adapter not physical or unnamed");
        check(added.MAC.find('-') == std::string::npos, "MAC still written with dashes");
        const std::string name = lower(added.Name);
        check(name != "ethernet" && name != "wi-fi", "first-pass adapter appended again");
        check(sysinfo::isPhysicalAdapter(added.Name, added.InterfaceDescription), "virtual adapter appended");
    }
    if (!sampled(output)) {
        return;
    }
    std::vector<SystemReportAdapter> twice = adapters;
    sysinfo::applyNetAdapterJSON(twice, output);
    check(sameAdapters(twice, adapters, namesUnique(output)), "a second application changed the list");
}

void fuzzRpmQuery(std::string_view output) {
    for (const auto& package : sysinfo::parseRpmQuery(output)) {
        check(package.name != "gpg-pubkey", "signing key listed as a package");
        check(package.name.find_first_of("\t\n") == std::string::npos, "package name spans fields");
    }
}

void fuzzStorageDescriptor(std::string_view input) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    const auto fields = sysinfo::parseStorageDeviceDescriptor(bytes);
    if (!fields) {
        return;
    }
    for (const std::string* text : {&fields->vendor, &fields->product}) {
        check(text->find('\0') == std::string::npos, "descriptor text runs past its NUL");
        check(text->size() < input.size(), "descriptor text longer than the descriptor");
    }
    const std::string name = sysinfo::storageModelName(fields->vendor, fields->product, 3);
    check(!name.empty() && trimmed(name), "friendly name empty or padded");
    check(!sysinfo::storageBusTypeName(fields->busType).empty(), "bus type without a name");
}

// Rows of the adapter table from bytes: per row a flag byte, the speed (8
// bytes), the hardware address (6), then the alias and the description,
// each ended by a line feed. Names are kept to what a JSON string holds
// without escapes, and without braces, which the JSON scanner counts
// wherever they stand, so that the second route below reads them as they
// are.
std::vector<sysinfo::InterfaceRow> interfaceRows(std::string_view input) {
    std::vector<sysinfo::InterfaceRow> rows;
    while (input.size() >= 15 && rows.size() < 32) {
        sysinfo::InterfaceRow row;
        const auto flags = static_cast<unsigned char>(input[0]);
        row.hardwareInterface = (flags & 1) != 0;
        row.filterInterface = (flags & 2) != 0;
        row.type = (flags & 4) != 0 ? sysinfo::kIfTypeSoftwareLoopback : (flags & 8) != 0 ? sysinfo::kIfTypeTunnel : 6;
        std::memcpy(&row.transmitLinkSpeed, input.data() + 1, 8);
        row.address.assign(input.begin() + 9, input.begin() + 15);
        input.remove_prefix(15);
        for (std::string* text : {&row.alias, &row.description}) {
            const std::size_t end = std::min(input.find('\n'), input.size());
            for (const char c : input.substr(0, end)) {
                if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '{' && c != '}') {
                    text->push_back(c);
                }
            }
            input.remove_prefix(std::min(end + 1, input.size()));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// The table route of the adapter enrichment agrees with the Get-NetAdapter
// route: the entries the table gives, printed as the cmdlet prints them and
// read back from that JSON, make the same adapters; and a link speed of a
// megabit or more, written as the cmdlet writes it, reads back as itself
// (to a double's precision), a slower one as unknown.
void fuzzInterfaceTable(std::string_view input) {
    const auto rows = interfaceRows(input);
    std::vector<SystemReportAdapter> firstPass(1);
    firstPass[0].Name = "Ethernet";
    const auto fromTable = sysinfo::enrichAdaptersFromTable(firstPass, rows);
    std::string json = "[";
    for (const auto& row : rows) {
        if (!sysinfo::listedByGetNetAdapter(row, {"ethernet"})) {
            continue;
        }
        json += (json.size() > 1 ? "," : "") + std::string(R"({"Name":")") + row.alias +
                R"(","InterfaceDescription":")" + row.description + R"(","MacAddress":")" +
                sysinfo::netAdapterMacText(row) + R"(","LinkSpeed":")" +
                sysinfo::netAdapterLinkSpeedText(row.transmitLinkSpeed) + R"("})";
        const std::uint64_t bits = row.transmitLinkSpeed;
        const std::uint64_t read = sysinfo::parseLinkSpeed(sysinfo::netAdapterLinkSpeedText(bits));
        if (bits < 1000000 || bits == sysinfo::kLinkSpeedUnknown) {
            check(read == 0, "a speed below a megabit not read as unknown");
        } else if (bits < (std::uint64_t{1} << 60)) {
            const std::uint64_t off = read > bits ? read - bits : bits - read;
            check(off <= 1 + bits / (std::uint64_t{1} << 50), "a link speed written and read back changed");
        }
    }
    json += "]";
    std::vector<SystemReportAdapter> fromJson = firstPass;
    sysinfo::applyNetAdapterJSON(fromJson, json);
    check(sameAdapters(fromTable, fromJson, true), "the table and Get-NetAdapter routes disagree");
    for (std::size_t i = 0; i < fromTable.size(); ++i) {
        check(fromTable[i].MAC == fromJson[i].MAC && fromTable[i].Speed == fromJson[i].Speed &&
                  fromTable[i].InterfaceDescription == fromJson[i].InterfaceDescription,
              "the table and Get-NetAdapter routes fill an adapter differently");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 8) {
    case 0:
        fuzzJSONArray(input);
        break;
    case 1:
        fuzzJSONFields(input);
        break;
    case 2:
        fuzzToolOutput(input);
        break;
    case 3:
        fuzzDisks(input);
        break;
    case 4:
        fuzzNetAdapters(input);
        break;
    case 5:
        fuzzRpmQuery(input);
        break;
    case 6:
        fuzzStorageDescriptor(input);
        break;
    default:
        fuzzInterfaceTable(input);
        break;
    }
    return 0;
}
