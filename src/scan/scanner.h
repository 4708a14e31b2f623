#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/stop.h"
#include "protocol/types.h"
#include "protocol/sender.h"

namespace kestrune::check {
class BlockingEcho;
}

namespace kestrune::scan {

// The scanner's settings, all in milliseconds or counts. The agent always
// runs with DefaultScanConfig(); tests shorten the durations.
struct ScanConfig {
    std::int64_t IntervalMs = 90000;   // between the starts of two sweeps; must be positive
    std::int64_t FirstDelayMs = 15000; // from the start of Run to the first sweep
    std::int64_t BudgetMs = 90000;     // after the table is read, no probe starts once this has passed
    std::int64_t Concurrency = 4;      // probe workers of one sweep
    std::int64_t ArpCap = 200;         // most table addresses probed per sweep; <= 0: no limit
    std::int64_t DnsTimeoutMs = 1500;  // limit of one reverse lookup
    std::int64_t EchoTimeoutMs = 3000; // limit of one echo run
};

ScanConfig DefaultScanConfig();

// False for the IPv4 addresses no single host answers for: the unspecified
// network 0.0.0.0/8, multicast and reserved (224.0.0.0 and up), which takes
// in the limited broadcast.
bool isHostAddress(std::string_view ip);

// Replaceable parts of a sweep, for tests. Empty members use the real ones:
// the system's ARP table and Scanner::probeHost.
struct ScanHooks {
    std::function<std::vector<std::string>()> readTable;
    std::function<protocol::NetworkScanEntry(base::StopToken, const std::string&)> probe;
};

// Sweeps the local IPv4 network periodically and queues one "network_scan"
// per sweep through the sender.
class Scanner {
public:
    Scanner(protocol::wsSender& sender, ScanConfig config, ScanHooks hooks = {});
    ~Scanner();

    // First delay, then one sweep per period until `stop` is requested. A
    // stop during the first delay ends it without a sweep.
    void Run(base::StopToken stop);

    // One sweep: reads the table, probes up to ArpCap addresses with
    // Concurrency workers within the budget, and sends every entry gathered,
    // in the order the probes finished, as one message, also when there are
    // none and also when `stop` came during the sweep.
    void runOnce(base::StopToken stop);

    // One echo run and one reverse lookup of `ip`, side by side.
    protocol::NetworkScanEntry probeHost(base::StopToken stop, const std::string& ip) const;

private:
    protocol::wsSender& client_;
    ScanConfig config_;
    ScanHooks hooks_;
    // Carries the echo runs of every probe; the probes end before a sweep
    // returns, so before the scanner goes.
    std::unique_ptr<check::BlockingEcho> echo_;
};

std::unique_ptr<Scanner> NewScanner(protocol::wsSender& sender, ScanConfig config);
std::unique_ptr<Scanner> NewScanner(protocol::wsSender& sender, ScanConfig config, ScanHooks hooks);

// A reverse name as reported: one trailing dot removed.
std::string trimTrailingDot(std::string name);

} // namespace kestrune::scan
