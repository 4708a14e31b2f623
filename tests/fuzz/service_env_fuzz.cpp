// The settings file the Linux service reads, as the installer writes it and
// reads it back. The first byte picks the direction; the rest is its input.
// Besides "no crash, no sanitizer report":
//  even: a file as found on disk. Every setting read, written again with
//        its quoting, reads back the same; a value the writer refuses holds
//        a line break;
//  odd:  settings made of the input (lines of KEY, a tab, then the value),
//        written and read back, come back as they were.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "service/env_file_linux.h"

#include "fuzz_check.h"

namespace {

namespace service = kestrune::service;
using Environment = std::map<std::string, std::string>;

// What writeEnvironment writes: the lines in key order.
std::string written(const Environment& environment) {
    std::string content;
    for (const auto& [key, value] : environment) {
        const auto quoted = service::quoteEnvValue(value);
        require(quoted.ok(), "a value without a line break refused");
        content += key + "=" + quoted.value() + "\n";
    }
    return content;
}

// Keys the installer writes: names, never empty, without "=", line breaks or
// a leading "#".
bool writableKey(std::string_view key) {
    return !key.empty() && key.front() != '#' && key.find_first_of("=\r\n") == std::string_view::npos;
}

bool breaksLine(std::string_view value) { return value.find_first_of("\r\n") != std::string_view::npos; }

void fuzzFile(const std::string& content) {
    Environment kept;
    for (const auto& [key, value] : service::parseEnvironment(content)) {
        require(!key.empty() && key.find_first_of("=\n") == std::string::npos, "a key holds a separator");
        const auto quoted = service::quoteEnvValue(value);
        require(quoted.ok() != breaksLine(value), "the writer refused a value without a line break, or took one");
        if (quoted.ok() && writableKey(key)) {
            kept[key] = value;
        }
    }
    require(service::parseEnvironment(written(kept)) == kept, "settings written again read differently");
}

void fuzzSettings(std::string_view input) {
    Environment environment;
    while (!input.empty()) {
        const std::size_t newline = input.find('\n');
        const std::string_view line = input.substr(0, newline);
        input = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
        const std::size_t tab = line.find('\t');
        const std::string_view key = line.substr(0, tab);
        const std::string_view value = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
        if (writableKey(key) && !breaksLine(value)) {
            environment[std::string(key)] = std::string(value);
        }
    }
    require(service::parseEnvironment(written(environment)) == environment, "written settings read differently");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((data[0] & 1) == 0) {
        fuzzFile(std::string(input));
    } else {
        fuzzSettings(input);
    }
    return 0;
}
