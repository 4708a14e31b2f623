#include "scan/scanner.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/sync.h"
#include "protocol/codec.h"

namespace kestrune::scan {
namespace {

using namespace std::chrono_literals;
using protocol::AgentToServerMessage;
using protocol::NetworkScanEntry;

// Collects what the scanner sends; can end the run after a number of sweeps.
class RecordingSender final : public protocol::wsSender {
public:
    // Without a stop source the sender just records. With one, the source must outlive the sender,
    // which keeps a bare pointer to it.
    explicit RecordingSender(base::StopSource* stopAfter = nullptr, std::size_t sweeps = 1)
        : stopAfter_(stopAfter), sweeps_(sweeps) {}

    void Send(AgentToServerMessage message) override {
        std::lock_guard lock(mutex_);
        messages_.push_back(std::move(message));
        // The new message is already counted, so with a limit of 3 the stop is requested during
        // the third send, before the scanner can begin a fourth sweep.
        if (stopAfter_ != nullptr && messages_.size() >= sweeps_) {
            stopAfter_->request_stop();
        }
    }
    std::vector<AgentToServerMessage> messages() const {
        // Returns a copy made under the lock, so a test can examine the result while another
        // thread may still be sending.
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<AgentToServerMessage> messages_;
    base::StopSource* stopAfter_;
    std::size_t sweeps_;
};

// Records which addresses were probed, in probe start order.
class ProbeLog {
public:
    void add(const std::string& ip) {
        {
            std::lock_guard lock(mutex_);
            ips_.push_back(ip);
        }
        // Notifies after the lock is released, so a woken waiter does not immediately block on the
        // mutex.
        changed_.notify_all();
    }
    std::vector<std::string> ips() const {
        std::lock_guard lock(mutex_);
        return ips_;
    }
    void waitForCount(std::size_t count) {
        std::unique_lock lock(mutex_);
        // Has no time limit: if fewer than `count` probes ever start, the test hangs instead of
        // failing. The predicate also covers probes added before the wait began.
        changed_.wait(lock, [&] { return ips_.size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> ips_;
};

std::vector<std::string> addresses(int count) {
    std::vector<std::string> ips;
    for (int i = 1; i <= count; ++i) {
        ips.push_back("192.0.2." + std::to_string(i));
    }
    return ips;
}

std::vector<std::string> ipsOf(const AgentToServerMessage& message) {
    std::vector<std::string> ips;
    for (const auto& entry : message.Entries) {
        ips.push_back(entry.IP);
    }
    return ips;
}

// A probe written as a blocking call, run on a thread of its own as the
// engine would carry a real one, so that probes overlap.
std::function<void(base::StopToken, const std::string&, ScanHooks::ProbeDone)>
onThreads(std::function<NetworkScanEntry(base::StopToken, const std::string&)> probe) {
    return [probe = std::move(probe)](base::StopToken stop, const std::string& ip, ScanHooks::ProbeDone done) {
        std::thread([probe, stop = std::move(stop), ip, done = std::move(done)] { done(probe(stop, ip)); }).detach();
    };
}

ScanConfig quickConfig() {
    ScanConfig config = DefaultScanConfig();
    config.FirstDelayMs = 0;
    // A minute between sweeps keeps a second one from starting within the short tests that use
    // `Run`; the tick test overrides it.
    config.IntervalMs = 60000;
    return config;
}

TEST(ScanConfig, Defaults) {
    const ScanConfig config = DefaultScanConfig();
    EXPECT_EQ(config.IntervalMs, 90000);
    EXPECT_EQ(config.FirstDelayMs, 15000);
    EXPECT_EQ(config.BudgetMs, 90000);
    EXPECT_EQ(config.Concurrency, 4);
    EXPECT_EQ(config.ArpCap, 200);
    EXPECT_EQ(config.DnsTimeoutMs, 1500);
    EXPECT_EQ(config.EchoTimeoutMs, 3000);
}

TEST(TrimTrailingDot, RemovesOneDot) {
    // Two dots lose just the last one, and a lone dot becomes an empty string.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"printer.lan.", "printer.lan"}, {"printer.lan", "printer.lan"}, {"a..", "a."}, {".", ""}, {"", ""}};
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(trimTrailingDot(in), out) << in;
    }
}

TEST(RunOnce, ProbesOnlyTheFirstAddressesUpToTheCap) {
    struct Case {
        std::int64_t cap;
        int table;
        std::size_t probed;
    };
    for (const auto& c : {Case{3, 5, 3}, Case{200, 250, 200}, Case{0, 7, 7}, Case{-1, 7, 7}, Case{10, 4, 4}}) {
        ProbeLog probes;
        ScanHooks hooks;
        hooks.readTable = [&] { return addresses(c.table); };
        hooks.probe = onThreads([&](base::StopToken, const std::string& ip) {
            probes.add(ip);
            return NetworkScanEntry{ip, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
        });
        ScanConfig config = quickConfig();
        config.ArpCap = c.cap;
        RecordingSender sender;
        Scanner scanner(sender, config, hooks);
        scanner.runOnce({});

        auto probed = probes.ips();
        std::sort(probed.begin(), probed.end());
        auto expected = addresses(c.table);
        expected.resize(c.probed);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(probed, expected) << "cap " << c.cap;
        const auto messages = sender.messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].Entries.size(), c.probed);
    }
}

TEST(RunOnce, GroupAndBroadcastAddressesAreNotProbed) {
    ProbeLog probes;
    ScanHooks hooks;
    hooks.readTable = [] {
        return std::vector<std::string>{"224.0.0.22", "192.168.1.7", "239.255.255.250", "255.255.255.255",
                                        "0.0.0.0",    "10.0.0.1",    "223.255.255.254", "240.0.0.1"};
    };
    hooks.probe = onThreads([&](base::StopToken, const std::string& ip) {
        probes.add(ip);
        return NetworkScanEntry{ip, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    });
    RecordingSender sender;
    Scanner scanner(sender, quickConfig(), hooks);
    scanner.runOnce({});
    auto probed = probes.ips();
    std::sort(probed.begin(), probed.end());
    EXPECT_EQ(probed, (std::vector<std::string>{"10.0.0.1", "192.168.1.7", "223.255.255.254"}));
}

TEST(RunOnce, AtMostConcurrencyProbesAtOnce) {
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    ScanHooks hooks;
    hooks.readTable = [] { return addresses(12); };
    hooks.probe = onThreads([&](base::StopToken, const std::string& ip) {
        const int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(20ms);
        --running;
        return NetworkScanEntry{ip, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    });
    RecordingSender sender;
    Scanner(sender, quickConfig(), hooks).runOnce({});
    EXPECT_LE(most.load(), 4);
    EXPECT_GE(most.load(), 1);
    ASSERT_EQ(sender.messages().size(), 1u);
    EXPECT_EQ(sender.messages()[0].Entries.size(), 12u);
}

TEST(RunOnce, EntriesArriveInCompletionOrder) {
    // The third address finishes first, then the second, then the first.
    std::atomic<int> finished{0};
    ScanHooks hooks;
    hooks.readTable = [] { return addresses(3); };
    hooks.probe = onThreads([&](base::StopToken, const std::string& ip) {
        const int mustFollow = ip == "192.0.2.3" ? 0 : ip == "192.0.2.2" ? 1 : 2;
        while (finished.load() < mustFollow) {
            std::this_thread::sleep_for(1ms);
        }
        // Leave the previous probe time to deliver its entry.
        std::this_thread::sleep_for(std::chrono::milliseconds(mustFollow * 100));
        ++finished;
        return NetworkScanEntry{ip, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    });
    ScanConfig config = quickConfig();
    config.Concurrency = 3;
    RecordingSender sender;
    Scanner(sender, config, hooks).runOnce({});
    ASSERT_EQ(sender.messages().size(), 1u);
    EXPECT_EQ(ipsOf(sender.messages()[0]), (std::vector<std::string>{"192.0.2.3", "192.0.2.2", "192.0.2.1"}));
}

TEST(RunOnce, ASpentBudgetStartsNoFurtherProbe) {
    ProbeLog probes;
    ScanHooks hooks;
    hooks.readTable = [] { return addresses(8); };
    hooks.probe = onThreads([&](base::StopToken stop, const std::string& ip) {
        probes.add(ip);
        // Outlasts the budget; the probe already running still finishes.
        base::sleepFor(stop, 1500ms);
        return NetworkScanEntry{ip, std::nullopt, std::int64_t{1}, std::nullopt, std::nullopt};
    });
    ScanConfig config = quickConfig();
    config.Concurrency = 1;
    config.BudgetMs = 500;
    RecordingSender sender;
    Scanner(sender, config, hooks).runOnce({});
    EXPECT_EQ(probes.ips(), std::vector<std::string>{"192.0.2.1"});
    ASSERT_EQ(sender.messages().size(), 1u);
    EXPECT_EQ(ipsOf(sender.messages()[0]), std::vector<std::string>{"192.0.2.1"});
}

TEST(RunOnce, AnEmptyTableSendsAMessageWithoutEntries) {
    ScanHooks hooks;
    hooks.readTable = [] { return std::vector<std::string>{}; };
    hooks.probe = onThreads([](base::StopToken, const std::string& ip) -> NetworkScanEntry {
        ADD_FAILURE() << "probed " << ip;
        return {};
    });
    RecordingSender sender;
    Scanner(sender, quickConfig(), hooks).runOnce({});
    const auto messages = sender.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].Type, "network_scan");
    EXPECT_TRUE(messages[0].Entries.empty());
    const auto wire = protocol::encodeMessage(messages[0]);
    ASSERT_TRUE(wire.ok()) << wire.error();
    EXPECT_EQ(wire->find("\"entries\""), std::string::npos) << *wire;
    EXPECT_EQ(wire->rfind("{\"type\":\"network_scan\",\"at\":\"", 0), 0u) << *wire;
    EXPECT_EQ(wire->size(), std::string(R"({"type":"network_scan","at":"2026-01-01T00:00:00Z"})").size()) << *wire;
}

TEST(Run, AStopDuringTheFirstDelaySendsNothing) {
    ScanHooks hooks;
    hooks.readTable = [] {
        ADD_FAILURE() << "table read during the first delay";
        return std::vector<std::string>{};
    };
    // Keeps the default first delay of 15000 ms, so the stop after 100 ms falls well inside it.
    ScanConfig config = DefaultScanConfig();
    RecordingSender sender;
    Scanner scanner(sender, config, hooks);
    base::StopSource stop;
    // The thread runs on the test's own stop source, not on the token a `jthread` could supply, so
    // `request_stop` has to be called before the join.
    std::jthread runner([&] { scanner.Run(stop.get_token()); });
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
    runner.join();
    EXPECT_TRUE(sender.messages().empty());
}

TEST(Run, AStopMidSweepSendsWhatWasGathered) {
    ProbeLog probes;
    ScanHooks hooks;
    hooks.readTable = [] { return addresses(6); };
    hooks.probe = onThreads([&](base::StopToken stop, const std::string& ip) {
        probes.add(ip);
        base::waitForStop(stop);
        return NetworkScanEntry{ip, std::string("h"), std::nullopt, std::nullopt, std::nullopt};
    });
    ScanConfig config = quickConfig();
    config.Concurrency = 2;
    RecordingSender sender;
    Scanner scanner(sender, config, hooks);
    base::StopSource stop;
    std::jthread runner([&] { scanner.Run(stop.get_token()); });
    probes.waitForCount(2);
    stop.request_stop();
    runner.join();
    EXPECT_EQ(probes.ips().size(), 2u) << "no probe starts after the stop";
    const auto messages = sender.messages();
    ASSERT_EQ(messages.size(), 1u);
    auto sent = ipsOf(messages[0]);
    std::sort(sent.begin(), sent.end());
    auto started = probes.ips();
    std::sort(started.begin(), started.end());
    EXPECT_EQ(sent, started);
}

TEST(Run, SweepsAgainOnEveryTick) {
    std::atomic<int> reads{0};
    ScanHooks hooks;
    hooks.readTable = [&] {
        ++reads;
        return addresses(1);
    };
    hooks.probe = onThreads([](base::StopToken, const std::string& ip) {
        return NetworkScanEntry{ip, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    });
    ScanConfig config = quickConfig();
    config.IntervalMs = 20;
    base::StopSource stop;
    RecordingSender sender(&stop, 3);
    Scanner scanner(sender, config, hooks);
    scanner.Run(stop.get_token());
    EXPECT_EQ(sender.messages().size(), 3u);
    EXPECT_EQ(reads.load(), 3) << "every sweep reads the table afresh";
}

TEST(ProbeHost, LoopbackAnswersWithItsName) {
    ScanConfig config = quickConfig();
    config.EchoTimeoutMs = 2000;
    RecordingSender sender;
    // No hooks are passed, so this pings the loopback address and resolves its name on the machine
    // running the test.
    const Scanner scanner(sender, config);
    const NetworkScanEntry entry = scanner.probeHost({}, "127.0.0.1");
    EXPECT_EQ(entry.IP, "127.0.0.1");
    ASSERT_TRUE(entry.LatencyMs.has_value());
    EXPECT_GE(*entry.LatencyMs, 0);
    EXPECT_EQ(entry.Hostname, std::optional<std::string>("localhost"));
    // A probe leaves both table-state fields unset, even when the host answers.
    EXPECT_FALSE(entry.ArpState.has_value());
    EXPECT_FALSE(entry.ArpStale.has_value());
}

TEST(RunOnce, WithDebugLinesOnEachSweepSaysHowManyAddressesWereProbedAndAnswered) {
    struct Case {
        bool debugOn;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {false, {}},
        {true, {"scan: sweep probed 5 addresses, 2 answered\n"}},
    };
    for (const Case& c : cases) {
        const bool was = base::debugLogEnabled();
        base::enableDebugLog(c.debugOn);
        std::vector<std::string> lines;
        std::mutex mutex;
        {
            base::LogCapture capture([&](std::string_view line) {
                std::lock_guard lock(mutex);
                lines.emplace_back(line.substr(20));
            });
            ScanHooks hooks;
            hooks.readTable = [] { return addresses(5); };
            hooks.probe = onThreads([](base::StopToken, const std::string& ip) {
                NetworkScanEntry entry{ip, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
                if (ip == "192.0.2.2" || ip == "192.0.2.4") {
                    entry.LatencyMs = 1;
                }
                return entry;
            });
            RecordingSender sender;
            Scanner(sender, quickConfig(), hooks).runOnce({});
        }
        base::enableDebugLog(was);
        EXPECT_EQ(lines, c.expected) << "debug on: " << c.debugOn;
    }
}

TEST(ProbeHost, AnAddressThatCannotBeProbedIsLogged) {
    std::vector<std::string> lines;
    std::mutex mutex;
    base::LogCapture capture([&](std::string_view line) {
        std::lock_guard lock(mutex);
        lines.emplace_back(line);
    });
    ScanConfig config = quickConfig();
    config.EchoTimeoutMs = 500;
    config.DnsTimeoutMs = 500;
    RecordingSender sender;
    // 999 does not fit in an address byte, so the probe cannot even be sent. The result is still
    // an entry carrying the address, with latency and name unset.
    const NetworkScanEntry entry = Scanner(sender, config).probeHost({}, "999.1.1.1");
    EXPECT_EQ(entry.IP, "999.1.1.1");
    EXPECT_FALSE(entry.LatencyMs.has_value());
    EXPECT_FALSE(entry.Hostname.has_value());
    // The capture is still active here, so the list is read under the same mutex its callback
    // takes.
    std::lock_guard lock(mutex);
    // Just the failed ping is logged; the missing name adds no second line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("scan: ping 999.1.1.1: "), std::string::npos) << lines[0];
}

} // namespace
} // namespace kestrune::scan
