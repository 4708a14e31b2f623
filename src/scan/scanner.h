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

namespace kestrune::engine {
class Engine;
class Timer;
} // namespace kestrune::engine
namespace kestrune::net {
class LookupPool;
}

namespace kestrune::scan {

// The scanner's settings, all in milliseconds or counts. The agent always
// runs with DefaultScanConfig(); tests shorten the durations.
struct ScanConfig {
    std::int64_t IntervalMs = 90000;   // between the starts of two sweeps; must be positive
    std::int64_t FirstDelayMs = 15000; // from the start of Run to the first sweep
    std::int64_t BudgetMs = 90000;     // after the table is read, no probe starts once this has passed
    std::int64_t Concurrency = 4;      // probes of one sweep in flight at once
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
// the system's ARP table and Scanner::startProbe.
struct ScanHooks {
    using ProbeDone = std::function<void(protocol::NetworkScanEntry)>;
    std::function<std::vector<std::string>()> readTable;
    // Starts one probe; `done` is called once, on any thread.
    std::function<void(base::StopToken, const std::string&, ProbeDone)> probe;
};

// Sweeps the local IPv4 network periodically and queues one "network_scan"
// per sweep through the sender. Everything waits on the engine: the sweeps on
// an engine timer, each probe's echo run on the engine and its reverse
// lookup on a small bounded lookup pool, so a scanner between sweeps holds
// no thread and a sweep no thread per probe.
class Scanner {
public:
    // `engine` must outlive the scanner.
    Scanner(engine::Engine& engine, protocol::wsSender& sender, ScanConfig config, ScanHooks hooks = {});
    // On an engine of its own (tests, single sweeps).
    Scanner(protocol::wsSender& sender, ScanConfig config, ScanHooks hooks = {});
    // Stops the sweeps: one in flight ends at once, sends what it gathered,
    // and is waited for.
    ~Scanner();
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    // The first delay, then one sweep per period, until `stop` is requested;
    // returns at once. A stop during the first delay ends it without a sweep.
    // A period that passes while a sweep is still running starts the next one
    // as soon as it ends; further ones are dropped. Once per scanner.
    void start(base::StopToken stop);
    // start(), then waits for `stop` and for the sweep in flight to end.
    void Run(base::StopToken stop);

    // One sweep: reads the table, probes up to ArpCap addresses with at most
    // Concurrency probes in flight within the budget, and sends every entry
    // gathered, in the order the probes finished, as one message, also when
    // there are none and also when `stop` came during the sweep. Waits for it.
    void runOnce(base::StopToken stop);

    // One echo run and one reverse lookup of `ip`, side by side; `done` once
    // both have ended, on any thread.
    void startProbe(base::StopToken stop, const std::string& ip, ScanHooks::ProbeDone done) const;
    // startProbe(), waited for.
    protocol::NetworkScanEntry probeHost(base::StopToken stop, const std::string& ip) const;

    struct State;
    class Sweep;

private:
    // `engine` null: the one in `own`.
    Scanner(std::unique_ptr<engine::Engine> own, engine::Engine* engine, protocol::wsSender& sender, ScanConfig config,
            ScanHooks hooks);
    void sweep(base::StopToken stop, std::function<void()> ended);
    void tick();
    void sweepEnded();

    std::unique_ptr<engine::Engine> ownEngine_;
    engine::Engine& engine_;
    protocol::wsSender& client_;
    const ScanConfig config_;
    const ScanHooks hooks_;
    std::unique_ptr<net::LookupPool> lookups_;
    std::shared_ptr<State> state_;
    std::unique_ptr<engine::Timer> timer_;
};

std::unique_ptr<Scanner> NewScanner(engine::Engine& engine, protocol::wsSender& sender, ScanConfig config);
std::unique_ptr<Scanner> NewScanner(protocol::wsSender& sender, ScanConfig config);

// A reverse name as reported: one trailing dot removed.
std::string trimTrailingDot(std::string name);

} // namespace kestrune::scan
