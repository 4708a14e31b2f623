/*
 * Runs one sweep whose table comes from a command that never finishes, joining the real
 * `ReadArpTable` to a `Scanner` through its hooks. The read gives up after 300 ms with an empty
 * list, and the sweep still sends its message, without entries.
 */
#include "scan/scanner.h"

#include <fstream>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "scan/arp.h"
#include "testing/paths.h"

namespace kestrune::scan {
namespace {

using namespace std::chrono_literals;

class CollectingSender final : public protocol::wsSender {
public:
    void Send(protocol::AgentToServerMessage message) override { messages.push_back(std::move(message)); }
    std::vector<protocol::AgentToServerMessage> messages;
};

TEST(RunOnceLinux, AHangingArpIsKilledAtItsLimitAndTheSweepGoesOn) {
    const std::string arp = testing::makeTempDir() + "/arp";
    std::ofstream(arp) << "#!/bin/sh\necho '? (192.0.2.9) at x'\nexec sleep 600\n";
    ::chmod(arp.c_str(), 0755);

    ScanHooks hooks;
    hooks.readTable = [&] {
        ArpSource source;
        source.arpCommand = arp;
        source.commandTimeout = 300ms;
        return ReadArpTable(source);
    };
    hooks.probe = [](base::StopToken, const std::string& ip) -> protocol::NetworkScanEntry {
        ADD_FAILURE() << "probed " << ip;
        return {};
    };
    ScanConfig config = DefaultScanConfig();
    // Without this the default first delay would stay in the configuration.
    config.FirstDelayMs = 0;
    CollectingSender sender;
    Scanner(sender, config, hooks).runOnce({});
    ASSERT_EQ(sender.messages.size(), 1u);
    EXPECT_EQ(sender.messages[0].Type, "network_scan");
    EXPECT_TRUE(sender.messages[0].Entries.empty());
}

} // namespace
} // namespace kestrune::scan
