// The two readers of the neighbour table on arbitrary text. The first byte
// picks one; the rest is its input. Besides "no crash, no sanitizer report":
//  even: "arp -a" output. Every address is a bracketed dotted quad of the
//        text, none is loopback or listed twice, and the addresses written
//        again as "arp -a" lines read back the same (on one input in
//        sixteen);
//  odd:  /proc/net/arp. Every address is the first word of a line after
//        the header, none is loopback or listed twice, and the addresses
//        written again as a table read back the same (on one input in
//        sixteen).
// The readers' regular expressions are most of an input's cost, so the
// read-back, a second pass, runs only for the inputs a hash of their bytes
// picks: each reader runs about once per input, and any input still gets its
// turn as the fuzzer mutates it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "scan/arp.h"

namespace {

void check(bool condition, const char* what) {
    if (!condition) {
        std::fputs(what, stderr);
        std::fputc('\n', stderr);
        __builtin_trap();
    }
}

void checkCommon(const std::vector<std::string>& addresses) {
    std::set<std::string> seen;
    for (const auto& address : addresses) {
        check(!address.empty(), "empty address");
        check(!address.starts_with("127."), "loopback address listed");
        check(seen.insert(address).second, "address listed twice");
    }
}

bool dottedQuadShape(std::string_view text) {
    int parts = 0;
    std::size_t digits = 0;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            if (++digits > 3) {
                return false;
            }
        } else if (c == '.' && digits > 0) {
            ++parts;
            digits = 0;
        } else {
            return false;
        }
    }
    return parts == 3 && digits > 0;
}

bool sampled(std::string_view input) {
    std::uint32_t hash = 2166136261u ^ static_cast<std::uint32_t>(input.size());
    for (std::size_t i = 0; i < input.size() && i < 64; ++i) {
        hash = (hash ^ static_cast<unsigned char>(input[i])) * 16777619u;
    }
    return (hash >> 28) == 0;
}

void fuzzArpOutput(std::string_view output) {
    const auto addresses = kestrune::scan::parseArpOutput(output);
    checkCommon(addresses);
    std::string again;
    for (const auto& address : addresses) {
        check(dottedQuadShape(address), "address is not a dotted quad");
        check(output.find("(" + address + ")") != std::string_view::npos, "address not bracketed in the output");
        again += "? (" + address + ") at 0:1:2:3:4:5 [ether] on eth0\n";
    }
    check(!sampled(output) || kestrune::scan::parseArpOutput(again) == addresses,
          "addresses written again read differently");
}

void fuzzProcNetArp(std::string_view table) {
    const auto addresses = kestrune::scan::parseProcNetArp(table);
    checkCommon(addresses);
    const std::string_view body =
        table.substr(table.find('\n') == std::string_view::npos ? table.size() : table.find('\n') + 1);
    std::string again = "IP address       HW type     Flags       HW address            Mask     Device\n";
    for (const auto& address : addresses) {
        check(address.find_first_of(" \t\n") == std::string::npos, "address holds a separator");
        check(body.find(address) != std::string_view::npos, "address not in the table");
        again += address + "     0x1         0x2         00:11:22:33:44:55     *        eth0\n";
    }
    check(!sampled(table) || kestrune::scan::parseProcNetArp(again) == addresses,
          "addresses written again read differently");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((data[0] & 1) == 0) {
        fuzzArpOutput(input);
    } else {
        fuzzProcNetArp(input);
    }
    return 0;
}
