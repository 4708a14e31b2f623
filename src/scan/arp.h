#pragma once

// The candidate addresses of a sweep: the IPv4 addresses the operating
// system's neighbour (ARP) table lists right now.

#include <chrono>
#include <regex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "os/process.h"
#include "base/stop.h"

namespace kestrune::scan {

// An IPv4 address written in round brackets, as "arp -a" prints it on Linux
// and the BSDs: "? (192.168.1.1) at 58:6d:8f:0:0:1 on en0".
extern const std::regex ipRegex;

// Every address the table lists, in table order, each once, loopback
// (127.*) left out. Never fails: whatever goes wrong gives an empty list.
// Windows reads the neighbour table itself; Linux runs "arp -a" and reads
// /proc/net/arp when the tool is not installed.
std::vector<std::string> ReadArpTable();

#ifndef _WIN32
// Where the Linux table comes from; tests point it at fixtures.
struct ArpSource {
    std::string arpCommand;  // full path of "arp"; empty: not installed
    std::string procArpPath; // the kernel's table in text form
    std::chrono::milliseconds commandTimeout{os::kCommandTimeout};
    base::StopToken stop;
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

// The bracketed IPv4 addresses of "arp -a" output.
std::vector<std::string> parseArpOutput(std::string_view output);

// The addresses of the kernel's table text (/proc/net/arp): the first column
// of every line after the header.
std::vector<std::string> parseProcNetArp(std::string_view table);

} // namespace kestrune::scan
