#include "scan/scanner.h"

#include <string>

#include <gtest/gtest.h>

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

} // namespace
} // namespace kestrune::scan
