#include "sysinfo/cpu_linux.h"

#include <charconv>
#include <set>
#include <string>
#include <utility>

#include "sysinfo/collectors.h"
#include "sysinfo/json_scan.h"

namespace kestrune::sysinfo {
namespace {

constexpr unsigned kMaxProcessors = 8192;

std::optional<unsigned> parseUnsigned(std::string_view text) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

base::Result<std::vector<host::ProcessorRecord>> modelFromCpuInfo(const FsPath& root) {
    auto text = readWholeFile(underRoot(root, "/proc/cpuinfo"));
    if (!text) {
        return base::Error{text.error()};
    }
    return modelFromCpuInfoText(text.value());
}

base::Result<std::vector<unsigned>> onlineProcessors(const FsPath& cpus) {
    if (auto list = parseCpuList(readAttribute(cpus / "online"))) {
        return *list;
    }
    // Kernels without CPU hot-plug have no "online" list: every processor
    // present is online.
    std::vector<unsigned> numbers;
    for (const auto& name : directoryNames(cpus)) {
        if (name.size() > 3 && name.compare(0, 3, "cpu") == 0) {
            if (auto number = parseUnsigned(std::string_view(name).substr(3))) {
                numbers.push_back(*number);
            }
        }
    }
    if (numbers.empty()) {
        return base::Error{"no processor in " + cpus.string()};
    }
    return numbers;
}

base::Result<std::int64_t> physicalCores(const FsPath& cpus, const std::vector<unsigned>& online) {
    std::set<std::string> siblingSets;
    std::set<std::pair<std::string, std::string>> packageCores;
    for (unsigned number : online) {
        const FsPath topology = cpus / ("cpu" + std::to_string(number)) / "topology";
        std::string siblings = readAttribute(topology / "core_cpus_list");
        if (siblings.empty()) {
            siblings = readAttribute(topology / "thread_siblings_list");
        }
        if (!siblings.empty()) {
            siblingSets.insert(siblings);
        }
        const std::string core = readAttribute(topology / "core_id");
        if (!core.empty()) {
            packageCores.emplace(readAttribute(topology / "physical_package_id"), core);
        }
    }
    if (!siblingSets.empty()) {
        return static_cast<std::int64_t>(siblingSets.size());
    }
    if (!packageCores.empty()) {
        return static_cast<std::int64_t>(packageCores.size());
    }
    return base::Error{"no processor topology in " + cpus.string()};
}

} // namespace

std::vector<host::ProcessorRecord> modelFromCpuInfoText(std::string_view text) {
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || trimSpace(line.substr(0, colon)) != "model name") {
            continue;
        }
        // The kernel writes "model name\t: " before the name; the name itself
        // is given as the firmware has it.
        std::string_view name = line.substr(colon + 1);
        if (!name.empty() && name.front() == ' ') {
            name.remove_prefix(1);
        }
        return std::vector<host::ProcessorRecord>{{std::string(name)}};
    }
    return std::vector<host::ProcessorRecord>{};
}

std::optional<std::vector<unsigned>> parseCpuList(std::string_view text) {
    text = trimSpace(text);
    if (text.empty()) {
        return std::nullopt;
    }
    std::vector<unsigned> numbers;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        const std::size_t dash = item.find('-');
        const auto first = parseUnsigned(item.substr(0, dash));
        const auto last = dash == std::string_view::npos ? first : parseUnsigned(item.substr(dash + 1));
        // No machine numbers its processors past the kernel's own limit; the
        // bound on the last number also keeps the loop below from wrapping.
        if (!first || !last || *last < *first || *last >= kMaxProcessors) {
            return std::nullopt;
        }
        for (unsigned n = *first; n <= *last; ++n) {
            numbers.push_back(n);
        }
        if (numbers.size() > kMaxProcessors) {
            return std::nullopt;
        }
    }
    return numbers;
}

CPUFacts cpuFactsUnder(const FsPath& root) {
    CPUFacts facts;
    facts.records = modelFromCpuInfo(root);
    const FsPath cpus = underRoot(root, "/sys/devices/system/cpu");
    auto online = onlineProcessors(cpus);
    if (!online) {
        facts.logicalProcessors = base::Error{online.error()};
        facts.physicalCores = base::Error{online.error()};
        return facts;
    }
    facts.logicalProcessors = static_cast<std::int64_t>(online->size());
    facts.physicalCores = physicalCores(cpus, online.value());
    return facts;
}

// Linux has no processor registry to fall back on: the model comes from
// /proc/cpuinfo or stays empty. The record has no field for the clock.
void collectCPU(protocol::SystemReport& report) {
    report.CPU = cpuFrom(
        cpuFactsUnder("/"), [] { return std::string(); }, getLogicalProcessorCount);
}

} // namespace kestrune::sysinfo
