// A real sweep on a network of namespaces this test builds: a bridge and
// four hosts, each in a namespace of its own, and the scanning side in a
// fifth. Nothing is created in the test's own namespace, and the sweep runs
// only inside the scanning namespace, whose names come from its own hosts
// file (/etc/netns/NAME/hosts) so no name query leaves it.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "os/process.h"
#include "protocol/codec.h"
#include "scan/scanner.h"

namespace kestrune::scan {
namespace {

using namespace std::chrono_literals;

std::string tool(const char* name) {
    auto path = os::systemToolPath(name);
    return path ? *path : std::string("/nonexistent/") + name;
}

// True inside a named namespace (ip netns), which the machine's own is not.
bool inNamedNetworkNamespace() {
    auto out = os::runProcess(tool("ip"), {"netns", "identify", std::to_string(::getpid())});
    return out.ok() && out->find_first_not_of(" \n") != std::string::npos;
}

class SweepNetwork {
public:
    struct Host {
        std::string ns;
        std::string ip;
        std::string mac;
    };

    SweepNetwork() {
        const std::string tag = "ks" + std::to_string(::getpid());
        bridge_ = tag + "br";
        agent_ = {tag + "ag", "192.0.2.1", "02:00:5e:00:02:01"};
        for (int i = 1; i <= 4; ++i) {
            hosts_.push_back({tag + "h" + std::to_string(i), "192.0.2.1" + std::to_string(i),
                              "02:00:5e:00:02:1" + std::to_string(i)});
        }
    }
    ~SweepNetwork() {
        for (const auto& ns : created_) {
            (void)os::runProcess(tool("ip"), {"netns", "del", ns});
        }
        std::error_code ignored;
        std::filesystem::remove_all("/etc/netns/" + agent_.ns, ignored);
    }

    bool ip(const std::vector<std::string>& args) {
        auto result = os::runProcess(tool("ip"), args);
        if (!result) {
            ADD_FAILURE() << "ip";
            for (const auto& a : args) {
                ADD_FAILURE() << a;
            }
            ADD_FAILURE() << result.error();
        }
        return result.ok();
    }

    bool addNamespace(const std::string& ns) {
        if (!ip({"netns", "add", ns})) {
            return false;
        }
        created_.push_back(ns);
        return ip({"-n", ns, "link", "set", "lo", "up"});
    }

    bool attach(const Host& host, int port) {
        const std::string peer = "p" + std::to_string(port);
        return ip({"-n", bridge_, "link", "add", peer, "type", "veth", "peer", "name", "eth0", "netns", host.ns}) &&
               ip({"-n", bridge_, "link", "set", peer, "master", "br0"}) &&
               ip({"-n", bridge_, "link", "set", peer, "up"}) &&
               ip({"-n", host.ns, "link", "set", "eth0", "address", host.mac}) &&
               ip({"-n", host.ns, "addr", "add", host.ip + "/24", "dev", "eth0"}) &&
               ip({"-n", host.ns, "link", "set", "eth0", "up"});
    }

    // Host 1 answers and has a name, host 2 answers without one, host 3 is
    // silent with a name, host 4's name is written with a trailing dot.
    bool build() {
        if (!addNamespace(bridge_) || !ip({"-n", bridge_, "link", "add", "br0", "type", "bridge"}) ||
            !ip({"-n", bridge_, "link", "set", "br0", "up"}) || !addNamespace(agent_.ns) || !attach(agent_, 0)) {
            return false;
        }
        for (std::size_t i = 0; i < hosts_.size(); ++i) {
            if (!addNamespace(hosts_[i].ns) || !attach(hosts_[i], static_cast<int>(i + 1))) {
                return false;
            }
        }
        if (!os::runProcess(tool("ip"), {"netns", "exec", hosts_[2].ns, tool("sysctl"), "-q", "-w",
                                         "net.ipv4.icmp_echo_ignore_all=1"})) {
            ADD_FAILURE() << "silencing host 3";
            return false;
        }
        const std::string etc = "/etc/netns/" + agent_.ns;
        std::filesystem::create_directories(etc);
        std::ofstream(etc + "/hosts") << "127.0.0.1 localhost\n"
                                      << hosts_[0].ip << " alpha.lan\n"
                                      << hosts_[2].ip << " silent.lan\n"
                                      << hosts_[3].ip << " printer.lan.\n";
        std::ofstream(etc + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
        // The scanning side knows its neighbours before the sweep.
        for (const auto& host : hosts_) {
            if (!ip({"-n", agent_.ns, "neigh", "replace", host.ip, "lladdr", host.mac, "dev", "eth0", "nud",
                     "permanent"})) {
                return false;
            }
        }
        return true;
    }

    const std::string& agentNamespace() const { return agent_.ns; }
    const std::vector<Host>& hosts() const { return hosts_; }

private:
    std::string bridge_;
    Host agent_;
    std::vector<Host> hosts_;
    std::vector<std::string> created_;
};

class CollectingSender final : public protocol::wsSender {
public:
    void Send(protocol::AgentToServerMessage message) override { messages.push_back(std::move(message)); }
    std::vector<protocol::AgentToServerMessage> messages;
};

// Runs inside the scanning namespace only, started by the test below: one
// real sweep, its message printed on standard output.
TEST(SweepInNamespace, DISABLED_OneSweep) {
    ASSERT_TRUE(inNamedNetworkNamespace()) << "refusing to sweep the machine's own network";
    ScanConfig config = DefaultScanConfig();
    config.FirstDelayMs = 0;
    config.EchoTimeoutMs = 1500;
    config.DnsTimeoutMs = 1500;
    CollectingSender sender;
    NewScanner(sender, config)->runOnce({});
    ASSERT_EQ(sender.messages.size(), 1u);
    auto wire = protocol::encodeMessage(sender.messages[0]);
    ASSERT_TRUE(wire.ok()) << wire.error();
    std::cout << "SWEEP:" << *wire << "\n" << std::flush;
}

TEST(SweepInNamespace, FindsNamesAnswersAndSilenceOnTheBridge) {
    SweepNetwork network;
    ASSERT_TRUE(network.build());

    os::ProcessOptions options;
    options.timeout = 120s;
    auto output = os::runProcess(
        tool("ip"),
        {"netns", "exec", network.agentNamespace(), std::filesystem::read_symlink("/proc/self/exe").string(),
         "--gtest_also_run_disabled_tests", "--gtest_filter=SweepInNamespace.DISABLED_OneSweep"},
        options);
    ASSERT_TRUE(output.ok()) << output.error();
    const auto start = output->find("SWEEP:");
    ASSERT_NE(start, std::string::npos) << *output;
    const std::string wire = output->substr(start + 6, output->find('\n', start) - start - 6);
    const auto message = nlohmann::json::parse(wire);

    EXPECT_EQ(message.at("type"), "network_scan");
    const auto& entries = message.at("entries");
    ASSERT_EQ(entries.size(), 4u) << wire;
    auto find = [&](const std::string& ip) {
        for (const auto& entry : entries) {
            if (entry.at("ip") == ip) {
                return entry;
            }
        }
        ADD_FAILURE() << ip << " missing from " << wire;
        return nlohmann::json::object();
    };
    const auto& hosts = network.hosts();
    const auto alpha = find(hosts[0].ip);
    EXPECT_EQ(alpha.value("hostname", nlohmann::json()), "alpha.lan");
    EXPECT_TRUE(alpha.value("latencyMs", nlohmann::json()).is_number_integer()) << alpha;

    const auto nameless = find(hosts[1].ip);
    EXPECT_TRUE(nameless.contains("hostname") && nameless.at("hostname").is_null()) << nameless;
    EXPECT_TRUE(nameless.value("latencyMs", nlohmann::json()).is_number_integer()) << nameless;

    const auto silent = find(hosts[2].ip);
    EXPECT_EQ(silent.value("hostname", nlohmann::json()), "silent.lan");
    EXPECT_TRUE(silent.contains("latencyMs") && silent.at("latencyMs").is_null()) << silent;

    const auto printer = find(hosts[3].ip);
    EXPECT_EQ(printer.value("hostname", nlohmann::json()), "printer.lan");
    EXPECT_TRUE(printer.value("latencyMs", nlohmann::json()).is_number_integer()) << printer;

    // Four workers probe all four at once: the silent host, which waits out
    // its echo limit, finishes last whatever its place in the table.
    EXPECT_EQ(entries.back().at("ip"), hosts[2].ip) << wire;
    EXPECT_NE(wire.find(R"("hostname":null)"), std::string::npos);
    EXPECT_NE(wire.find(R"("latencyMs":null)"), std::string::npos);
    EXPECT_EQ(wire.find("arpState"), std::string::npos);
}

} // namespace
} // namespace kestrune::scan
