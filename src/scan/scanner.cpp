#include "scan/scanner.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/await.h"
#include "base/log.h"
#include "base/sync.h"
#include "engine/engine.h"
#include "engine/timer.h"
#include "net/lookup_pool.h"
#include "protocol/timestamp.h"
#include "scan/arp.h"
#include "scan/probe.h"

namespace kestrune::scan {

using base::Clock;
using std::chrono::milliseconds;

namespace {

// Reverse lookups of one sweep in flight at once, at most: one per probe
// in flight (four unless configured otherwise), and a resolver that hangs
// holds no more threads than these. Idle threads end soon after a sweep.
constexpr unsigned kLookupThreads = 4;
constexpr milliseconds kLookupIdle{5000};

} // namespace

ScanConfig DefaultScanConfig() { return ScanConfig{}; }

// What the engine's timer and the blocking forms share with the scanner:
// the sweeps in flight, counted, so the destructor waits for every one, and
// none starts once it has begun.
struct Scanner::State {
    Scanner* owner = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t sweeps = 0;
    bool closing = false;
    bool started = false;
    base::StopToken runStop;  // set by start()
    Clock::time_point grid{}; // the next tick of the periodic sweeps
    std::optional<base::StopCallback<std::function<void()>>> stopHook;

    bool sweepStarting(const base::StopToken& stop) {
        std::lock_guard lock(mutex);
        if (closing || stop.stop_requested()) {
            return false;
        }
        ++sweeps;
        return true;
    }
    void sweepEnded() {
        std::lock_guard lock(mutex);
        --sweeps;
        changed.notify_all();
    }
};

// One sweep in flight: the addresses left, the probes running and the
// entries gathered, on whatever threads the probes end on.
class Scanner::Sweep : public std::enable_shared_from_this<Sweep> {
public:
    Sweep(Scanner& scanner, base::StopToken stop, std::vector<std::string> ips, std::function<void()> ended)
        : scanner_(scanner), stop_(std::move(stop)), ips_(std::move(ips)),
          deadline_(base::deadlineAfter(milliseconds(scanner.config_.BudgetMs))),
          limit_(static_cast<std::size_t>(std::max<std::int64_t>(scanner.config_.Concurrency, 0))),
          ended_(std::move(ended)) {
        entries_.reserve(ips_.size());
    }

    // Starts probes while fewer than the limit run and addresses are left;
    // once none is left (or the stop or the budget ends the sweep) and the
    // last probe has ended, sends the message.
    void pump() {
        std::vector<std::string> starting;
        bool finished = false;
        {
            std::lock_guard lock(mutex_);
            while (!exhausted_ && running_ < limit_ && next_ < ips_.size()) {
                if (stop_.stop_requested() || Clock::now() >= deadline_) {
                    exhausted_ = true;
                    break;
                }
                starting.push_back(std::move(ips_[next_++]));
                ++running_;
            }
            if (next_ >= ips_.size() || limit_ == 0) {
                exhausted_ = true;
            }
            finished = exhausted_ && running_ == 0 && !finished_;
            finished_ = finished_ || finished;
        }
        for (auto& ip : starting) {
            startOne(std::move(ip));
        }
        if (finished) {
            finish();
        }
    }

private:
    void startOne(std::string ip) {
        auto ended = [self = shared_from_this()](protocol::NetworkScanEntry entry) {
            self->probeEnded(std::move(entry));
        };
        try {
            if (scanner_.hooks_.probe) {
                scanner_.hooks_.probe(stop_, ip, std::move(ended));
            } else {
                scanner_.startProbe(stop_, ip, std::move(ended));
            }
        } catch (const std::exception& error) {
            base::logLine("scan: probe " + ip + ": " + error.what());
            protocol::NetworkScanEntry entry;
            entry.IP = ip;
            probeEnded(std::move(entry));
        }
    }

    void probeEnded(protocol::NetworkScanEntry entry) {
        {
            std::lock_guard lock(mutex_);
            entries_.push_back(std::move(entry));
            --running_;
        }
        pump();
    }

    void finish() {
        std::vector<protocol::NetworkScanEntry> entries;
        {
            std::lock_guard lock(mutex_);
            entries.swap(entries_);
        }
        if (base::debugLogEnabled()) {
            const auto answered =
                std::count_if(entries.begin(), entries.end(),
                              [](const protocol::NetworkScanEntry& e) { return e.LatencyMs.has_value(); });
            base::logDebug("scan: sweep probed " + std::to_string(entries.size()) + " addresses, " +
                           std::to_string(answered) + " answered");
        }
        scanner_.client_.Send(protocol::NetworkScanMessage(protocol::timestampNow(), std::move(entries)));
        auto ended = std::move(ended_);
        ended(); // the scanner may go from here on
    }

    Scanner& scanner_;
    const base::StopToken stop_;
    std::mutex mutex_;
    std::vector<std::string> ips_; // guarded by mutex_, like the rest
    std::size_t next_ = 0;
    const Clock::time_point deadline_;
    const std::size_t limit_;
    std::size_t running_ = 0;
    bool exhausted_ = false;
    bool finished_ = false;
    std::vector<protocol::NetworkScanEntry> entries_;
    std::function<void()> ended_;
};

Scanner::Scanner(engine::Engine& engine, protocol::wsSender& sender, ScanConfig config, ScanHooks hooks)
    : Scanner(nullptr, &engine, sender, config, std::move(hooks)) {}

// One thread: a sweep's probes wait on the engine and hold none.
Scanner::Scanner(protocol::wsSender& sender, ScanConfig config, ScanHooks hooks)
    : Scanner(std::make_unique<engine::Engine>(engine::EngineOptions{.threads = 1}), nullptr, sender, config,
              std::move(hooks)) {}

Scanner::Scanner(std::unique_ptr<engine::Engine> own, engine::Engine* engine, protocol::wsSender& sender,
                 ScanConfig config, ScanHooks hooks)
    : ownEngine_(std::move(own)), engine_(engine != nullptr ? *engine : *ownEngine_), client_(sender), config_(config),
      hooks_(std::move(hooks)), lookups_(std::make_unique<net::LookupPool>(kLookupThreads, kLookupIdle)),
      state_(std::make_shared<State>()) {
    state_->owner = this;
    std::weak_ptr<State> weak = state_;
    timer_ = std::make_unique<engine::Timer>(engine_, [weak] {
        const auto state = weak.lock();
        if (state && state->sweepStarting(state->runStop)) {
            state->owner->tick(); // counted: the scanner stays until it ends
        }
    });
}

Scanner::~Scanner() {
    {
        std::unique_lock lock(state_->mutex);
        state_->closing = true;
    }
    timer_->cancel();
    // The stop hook goes first: it re-arms nothing after this.
    state_->stopHook.reset();
    // A sweep in flight ends on the stop of the scanner's run; one started
    // by runOnce() with a token that never stops is waited for as it is.
    {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [&] { return state_->sweeps == 0; });
    }
    timer_.reset();
    lookups_->close();
}

std::unique_ptr<Scanner> NewScanner(engine::Engine& engine, protocol::wsSender& sender, ScanConfig config) {
    return std::make_unique<Scanner>(engine, sender, config);
}

std::unique_ptr<Scanner> NewScanner(protocol::wsSender& sender, ScanConfig config) {
    return std::make_unique<Scanner>(sender, config);
}

std::string trimTrailingDot(std::string name) {
    if (!name.empty() && name.back() == '.') {
        name.pop_back();
    }
    return name;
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

void Scanner::start(base::StopToken stop) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->started || state_->closing) {
            return;
        }
        state_->started = true;
        state_->runStop = stop;
    }
    timer_->after(milliseconds(std::max<std::int64_t>(config_.FirstDelayMs, 0)));
    // A stop between two sweeps takes the pending one away at once.
    state_->stopHook.emplace(stop, [timer = timer_.get()] { timer->cancel(); });
}

void Scanner::Run(base::StopToken stop) {
    start(stop);
    base::waitForStop(stop);
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->sweeps == 0; });
}

// On an engine thread, counted as a sweep in flight.
void Scanner::tick() {
    const auto period = milliseconds(std::max<std::int64_t>(config_.IntervalMs, 1));
    {
        std::lock_guard lock(state_->mutex);
        if (state_->grid == Clock::time_point{}) {
            state_->grid = Clock::now() + period; // the first sweep starts the ticks
        }
    }
    sweep(state_->runStop, [this, period] {
        const auto now = Clock::now();
        Clock::time_point at;
        {
            std::lock_guard lock(state_->mutex);
            // Ticks that fell during the sweep: the first of them is due now,
            // the rest are dropped.
            auto& grid = state_->grid;
            if (grid > now) {
                at = grid;
                grid += period;
            } else {
                at = now;
                grid += period * ((now - grid) / period + 1);
            }
        }
        if (!state_->runStop.stop_requested()) {
            timer_->at(at);
        }
        sweepEnded();
    });
}

void Scanner::sweepEnded() { state_->sweepEnded(); }

void Scanner::sweep(base::StopToken stop, std::function<void()> ended) {
    std::vector<std::string> ips;
    try {
        ips = hooks_.readTable ? hooks_.readTable() : ReadArpTable();
    } catch (const std::exception& error) {
        base::logLine(std::string("scan: cannot read the neighbour table: ") + error.what());
    }
    // Neighbour tables also list group and broadcast addresses (Windows
    // keeps 224.0.0.22 and 239.255.255.250 there): no host answers for them.
    std::erase_if(ips, [](const std::string& ip) { return !isHostAddress(ip); });
    if (config_.ArpCap > 0 && ips.size() > static_cast<std::size_t>(config_.ArpCap)) {
        ips.resize(static_cast<std::size_t>(config_.ArpCap));
    }
    std::make_shared<Sweep>(*this, std::move(stop), std::move(ips), std::move(ended))->pump();
}

void Scanner::runOnce(base::StopToken stop) {
    if (!state_->sweepStarting({})) {
        return;
    }
    base::awaitReport<bool>([&](std::function<void(bool)> done) {
        sweep(std::move(stop), [this, done = std::move(done)] {
            sweepEnded();
            done(true);
        });
    });
}

void Scanner::startProbe(base::StopToken stop, const std::string& ip, ScanHooks::ProbeDone done) const {
    ProbeLimits limits;
    limits.echo = milliseconds(config_.EchoTimeoutMs);
    limits.lookup = milliseconds(config_.DnsTimeoutMs);
    startHostProbe(engine_, *lookups_, std::move(stop), ip, limits, std::move(done));
}

protocol::NetworkScanEntry Scanner::probeHost(base::StopToken stop, const std::string& ip) const {
    return base::awaitReport<protocol::NetworkScanEntry>(
        [&](ScanHooks::ProbeDone done) { startProbe(std::move(stop), ip, std::move(done)); });
}

} // namespace kestrune::scan
