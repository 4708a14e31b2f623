// The mount table's path fields, in both directions. Besides "no crash, no
// sanitizer report":
//  - any path, escaped the way the kernel writes /proc/mounts (blank, tab,
//    newline and backslash as three octal digits), reads back as itself;
//  - reading a field never lengthens it, and a field without a backslash
//    reads as it is written.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "host/mount_field_linux.h"

#include "fuzz_check.h"

namespace {

std::string escapedAsTheKernelDoes(const std::string& path) {
    std::string out;
    for (const char c : path) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            char octal[5];
            std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned char>(c));
            out += octal;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string read = kestrune::host::unescapeMountField(input);
    require(read.size() <= input.size(), "reading a field lengthened it");
    if (input.find('\\') == std::string::npos) {
        require(read == input, "a field without escapes changed");
    }
    require(kestrune::host::unescapeMountField(escapedAsTheKernelDoes(input)) == input,
            "an escaped path does not read back");
    return 0;
}
