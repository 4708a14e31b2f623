#include "scan/scanner.h"

#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "check/ping_netns.h"
#include "engine/engine.h"
#include "scan/arp.h"
#include "testing/paths.h"

namespace kestrune::scan {
namespace {

class CollectingSender final : public protocol::wsSender {
public:
    void Send(protocol::AgentToServerMessage message) override { messages.push_back(std::move(message)); }
    std::vector<protocol::AgentToServerMessage> messages;
};

// A sweep on Linux reads the kernel's table: the complete entries are
// probed, each once.
TEST(RunOnceLinux, ProbesTheCompleteEntriesOfTheKernelsTable) {
    ScanHooks hooks;
    hooks.readTable = [] {
        ArpSource source;
        source.procArpPath =
            testing::sourcePath("tests/fixtures/arp/linux_proc-net-arp_incomplete-stale-permanent.txt");
        return ReadArpTable(source);
    };
    hooks.probe = [](base::StopToken, const std::string& ip, ScanHooks::ProbeDone done) {
        protocol::NetworkScanEntry entry;
        entry.IP = ip;
        done(std::move(entry));
    };
    ScanConfig config = DefaultScanConfig();
    config.FirstDelayMs = 0;
    CollectingSender sender;
    Scanner(sender, config, hooks).runOnce({});
    ASSERT_EQ(sender.messages.size(), 1u);
    EXPECT_EQ(sender.messages[0].Type, "network_scan");
    std::vector<std::string> ips;
    for (const auto& entry : sender.messages[0].Entries) {
        ips.push_back(entry.IP);
    }
    EXPECT_EQ(ips, (std::vector<std::string>{"192.0.2.31", "192.0.2.32", "192.0.2.30"}));
}

std::size_t threadCount() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

// Probes in flight wait on the engine: dozens of them to an address that
// never answers add no thread each (the reverse lookups share a pool of at
// most four), and each still ends at its echo limit with no latency.
TEST(ScannerProbesOnTheEngine, SilentProbesInFlightHoldNoThreadEach) {
    using namespace std::chrono_literals;
    check::testing::EchoNamespace ns(false);
    engine::Engine engine(engine::EngineOptions{.threads = 1});
    ScanConfig config = DefaultScanConfig();
    config.EchoTimeoutMs = 1500;
    config.DnsTimeoutMs = 1500;
    CollectingSender sender;
    const Scanner scanner(engine, sender, config);
    constexpr std::size_t kProbes = 64;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<protocol::NetworkScanEntry> entries;
    // Started from a thread inside the namespace: the echo sockets open there.
    const auto [before, during] = ns.run([&] {
        const std::size_t threadsBefore = threadCount();
        for (std::size_t i = 0; i < kProbes; ++i) {
            scanner.startProbe({}, check::testing::kSilentV4, [&](protocol::NetworkScanEntry entry) {
                std::lock_guard lock(mutex);
                entries.push_back(std::move(entry));
                changed.notify_all();
            });
        }
        return std::pair{threadsBefore, threadCount()};
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return entries.size() == kProbes; }));
    }
    EXPECT_LE(during, before + 4) << "with " << kProbes << " probes in flight";
    for (const auto& entry : entries) {
        EXPECT_EQ(entry.IP, check::testing::kSilentV4);
        EXPECT_FALSE(entry.LatencyMs.has_value());
    }
}

} // namespace
} // namespace kestrune::scan
