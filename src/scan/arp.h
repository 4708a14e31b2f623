#pragma once

// The candidate addresses of a sweep: the IPv4 addresses the operating
// system's neighbour (ARP) table lists right now.

#include <regex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kestrune::scan {

// An IPv4 address written in round brackets, as "arp -a" prints it on Linux
// and the BSDs: "? (192.168.1.1) at 58:6d:8f:0:0:1 on en0".
extern const std::regex ipRegex;

// Every address the table lists, in table order, each once, loopback
// (127.*) and entries still unresolved left out. Never fails: whatever goes
// wrong gives an empty list. Both systems read the kernel's table directly:
// Windows through its neighbour table call, Linux from /proc/net/arp. (The
// "arp -a" tool looks a name up for every entry, which stalls for the
// resolver's whole timeout per entry behind a name server that never
// answers.)
std::vector<std::string> ReadArpTable();

#ifndef _WIN32
// Where the Linux table comes from; tests point it at fixtures.
struct ArpSource {
    std::string procArpPath = "/proc/net/arp"; // the kernel's table in text form
};
ArpSource defaultArpSource();
std::vector<std::string> ReadArpTable(const ArpSource& source);
#endif

// Keeps track of the addresses taken so far: loopback is skipped and an
// address seen before is not taken again.
class ArpCollector {
public:
    void add(std::string_view ip);
    std::vector<std::string> take() { return std::move(ips_); }

private:
    std::vector<std::string> ips_;
    std::unordered_set<std::string> seen_;
};

// The bracketed IPv4 addresses of "arp -a" output: the tool's format, for
// tables captured with it; the agent itself reads the kernel's table.
std::vector<std::string> parseArpOutput(std::string_view output);

// The addresses of the kernel's table text (/proc/net/arp): the first column
// of every line after the header, except lines whose flags (third column)
// are 0x0, the entries still being resolved, which "arp -a" does not list
// either.
std::vector<std::string> parseProcNetArp(std::string_view table);

} // namespace kestrune::scan
