#include "scan/scanner.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <exception>
#include <thread>

#include "check/ping.h"
#include "base/log.h"
#include "net/resolver.h"
#include "base/sync.h"
#include "protocol/timestamp.h"
#include "scan/arp.h"

namespace kestrune::scan {

using std::chrono::milliseconds;

ScanConfig DefaultScanConfig() { return ScanConfig{}; }

Scanner::Scanner(protocol::wsSender& sender, ScanConfig config, ScanHooks hooks)
    : client_(sender), config_(config), hooks_(std::move(hooks)), echo_(std::make_unique<check::BlockingEcho>()) {}

Scanner::~Scanner() = default;

std::unique_ptr<Scanner> NewScanner(protocol::wsSender& sender, ScanConfig config) {
    return std::make_unique<Scanner>(sender, config);
}

std::unique_ptr<Scanner> NewScanner(protocol::wsSender& sender, ScanConfig config, ScanHooks hooks) {
    return std::make_unique<Scanner>(sender, config, std::move(hooks));
}

std::string trimTrailingDot(std::string name) {
    if (!name.empty() && name.back() == '.') {
        name.pop_back();
    }
    return name;
}

void Scanner::Run(base::StopToken stop) {
    if (!base::sleepFor(stop, milliseconds(config_.FirstDelayMs))) {
        return;
    }
    base::Ticker ticker(milliseconds(std::max<std::int64_t>(config_.IntervalMs, 1)));
    do {
        runOnce(stop);
    } while (ticker.wait(stop));
}

bool isHostAddress(std::string_view ip) {
    const auto dot = ip.find('.');
    int first = 0;
    const auto [end, error] = std::from_chars(ip.data(), ip.data() + std::min(dot, ip.size()), first);
    if (error != std::errc{} || end != ip.data() + std::min(dot, ip.size())) {
        return true; // not dotted IPv4: the table reader's business
    }
    return first != 0 && first < 224 && ip != "255.255.255.255";
}

void Scanner::runOnce(base::StopToken stop) {
    std::vector<std::string> ips = hooks_.readTable ? hooks_.readTable() : ReadArpTable();
    // Neighbour tables also list group and broadcast addresses (Windows
    // keeps 224.0.0.22 and 239.255.255.250 there): no host answers for them.
    std::erase_if(ips, [](const std::string& ip) { return !isHostAddress(ip); });
    std::size_t n = ips.size();
    if (config_.ArpCap > 0 && n > static_cast<std::size_t>(config_.ArpCap)) {
        n = static_cast<std::size_t>(config_.ArpCap);
    }
    const auto deadline = base::Clock::now() + milliseconds(config_.BudgetMs);

    // Filled before any worker starts: an empty queue means exhausted.
    base::BoundedQueue<std::string> ipCh(n);
    for (std::size_t i = 0; i < n; ++i) {
        (void)ipCh.tryPush(std::move(ips[i]));
    }
    // Room for every entry, so no worker ever waits to deliver.
    base::BoundedQueue<protocol::NetworkScanEntry> resultCh(n);
    base::Signal closed;

    auto worker = [&] {
        while (auto ip = ipCh.tryPop()) {
            if (stop.stop_requested() || base::Clock::now() >= deadline) {
                return;
            }
            protocol::NetworkScanEntry entry;
            try {
                entry = hooks_.probe ? hooks_.probe(stop, *ip) : probeHost(stop, *ip);
            } catch (const std::exception& e) {
                base::logLine("scan: probe " + *ip + ": " + e.what());
                entry = protocol::NetworkScanEntry{};
                entry.IP = *ip;
            }
            (void)resultCh.tryPush(std::move(entry));
        }
    };

    std::vector<protocol::NetworkScanEntry> entries;
    {
        std::vector<std::jthread> workers;
        const auto count = std::max<std::int64_t>(config_.Concurrency, 0);
        for (std::int64_t i = 0; i < count; ++i) {
            workers.emplace_back(worker);
        }
        std::jthread closer([&] {
            for (auto& w : workers) {
                w.join();
            }
            closed.fire();
        });
        while (auto entry = resultCh.pop(closed.token())) {
            entries.push_back(std::move(*entry));
        }
        closer.join();
        while (auto entry = resultCh.tryPop()) {
            entries.push_back(std::move(*entry));
        }
    }

    if (base::debugLogEnabled()) {
        const auto answered = std::count_if(entries.begin(), entries.end(), [](const protocol::NetworkScanEntry& e) {
            return e.LatencyMs.has_value();
        });
        base::logDebug("scan: sweep probed " + std::to_string(entries.size()) + " addresses, " +
                       std::to_string(answered) + " answered");
    }
    client_.Send(protocol::NetworkScanMessage(protocol::timestampNow(), std::move(entries)));
}

protocol::NetworkScanEntry Scanner::probeHost(base::StopToken stop, const std::string& ip) const {
    protocol::NetworkScanEntry entry;
    entry.IP = ip;
    // The echo runs beside the lookup; each writes only its own field, read
    // after both have ended.
    std::jthread echo([&] {
        try {
            auto run = check::EchoRun::create(ip);
            if (!run) {
                base::logLine("scan: ping " + ip + ": " + run.error());
                return;
            }
            check::EchoSettings settings;
            settings.count = 1;
            settings.timeout = milliseconds(config_.EchoTimeoutMs);
            auto stats = echo_->run(*run, settings, stop);
            if (stats && stats->received > 0) {
                entry.LatencyMs = check::wholeMilliseconds(stats->meanRtt);
            }
        } catch (const std::exception& e) {
            base::logLine("scan: ping " + ip + ": " + e.what());
        }
    });
    auto name = net::reverseLookup(ip, milliseconds(config_.DnsTimeoutMs), stop);
    if (name && !name->empty()) {
        entry.Hostname = trimTrailingDot(std::move(*name));
    }
    echo.join();
    return entry;
}

} // namespace kestrune::scan
