#include "scan/probe.h"

#include <memory>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "check/ping.h"
#include "engine/engine.h"
#include "engine/timer.h"
#include "net/lookup_pool.h"
#include "net/resolver.h"
#include "scan/scanner.h"

namespace kestrune::scan {
namespace {

class HostProbe : public std::enable_shared_from_this<HostProbe> {
public:
    HostProbe(engine::Engine& engine, net::LookupPool& lookups, base::StopToken stop, std::string ip,
              ProbeLimits limits, std::function<void(protocol::NetworkScanEntry)> done)
        : engine_(engine), lookups_(lookups), stop_(std::move(stop)), limits_(limits), done_(std::move(done)) {
        entry_.IP = std::move(ip);
    }

    void start() {
        // Kept until both halves have ended: the lookup's pool job and its
        // limit hold the probe only weakly.
        self_ = shared_from_this();
        const auto address = net::parseAddressLiteral(entry_.IP);
        startLookup(address);
        if (address) {
            startEcho(*address);
            return;
        }
        // Not a literal (the tables list only literals): the system resolver
        // blocks, so it runs on the pool like the reverse lookup.
        std::weak_ptr<HostProbe> weak = shared_from_this();
        lookups_.submit([weak, ip = entry_.IP] {
            auto run = check::EchoRun::create(ip);
            if (const auto self = weak.lock()) {
                self->engine_.post([self, run = std::move(run)]() mutable {
                    if (!run) {
                        base::logLine("scan: ping " + self->entry_.IP + ": " + run.error());
                        self->echoEnded(std::nullopt);
                        return;
                    }
                    self->startEcho(run->address());
                });
            }
        });
    }

private:
    void startEcho(const net::IpAddress& address) {
        check::EchoSettings settings;
        settings.count = 1;
        settings.timeout = limits_.echo;
        try {
            check::EchoRun(address).start(engine_, settings, stop_,
                                          [self = shared_from_this()](base::Result<check::EchoStats> stats) {
                                              std::optional<std::int64_t> latency;
                                              if (stats && stats->received > 0) {
                                                  latency = check::wholeMilliseconds(stats->meanRtt);
                                              }
                                              self->echoEnded(latency);
                                          });
        } catch (const std::exception& error) {
            base::logLine("scan: ping " + entry_.IP + ": " + error.what());
            echoEnded(std::nullopt);
        }
    }

    void startLookup(const std::optional<net::IpAddress>& address) {
        if (!address || stop_.stop_requested()) {
            lookupEnded(std::nullopt);
            return;
        }
        std::weak_ptr<HostProbe> weak = shared_from_this();
        // The limit and the stop end the wait; the resolver call itself
        // cannot be interrupted and finishes unobserved on the pool.
        {
            std::lock_guard lock(mutex_);
            limit_ = std::make_unique<engine::Timer>(engine_, [weak] {
                if (const auto self = weak.lock()) {
                    self->lookupEnded(std::nullopt);
                }
            });
            limit_->after(limits_.lookup);
            stopHook_ = std::make_unique<StopHook>(stop_, std::function<void()>([weak, engine = &engine_] {
                                                       engine->post([weak] {
                                                           if (const auto self = weak.lock()) {
                                                               self->lookupEnded(std::nullopt);
                                                           }
                                                       });
                                                   }));
        }
        lookups_.submit([weak, address = *address] {
            if (const auto self = weak.lock(); !self || self->lookupOver()) {
                return; // given up on while it waited its turn
            }
            auto name = net::systemNameOf(address);
            if (const auto self = weak.lock()) {
                self->lookupEnded(name && !name->empty() ? std::optional(trimTrailingDot(std::move(*name)))
                                                         : std::nullopt);
            }
        });
    }

    bool lookupOver() {
        std::lock_guard lock(mutex_);
        return lookupOver_;
    }

    void lookupEnded(std::optional<std::string> name) {
        std::unique_ptr<engine::Timer> limit;
        std::unique_ptr<StopHook> hook;
        {
            std::lock_guard lock(mutex_);
            if (lookupOver_) {
                return;
            }
            lookupOver_ = true;
            if (name) {
                entry_.Hostname = std::move(name);
            }
            // Let go outside the lock: the stop hook waits for its callback.
            limit.swap(limit_);
            hook.swap(stopHook_);
        }
        hook.reset();
        limit.reset();
        halfEnded();
    }

    void echoEnded(std::optional<std::int64_t> latency) {
        {
            std::lock_guard lock(mutex_);
            entry_.LatencyMs = latency;
        }
        halfEnded();
    }

    void halfEnded() {
        std::function<void(protocol::NetworkScanEntry)> done;
        protocol::NetworkScanEntry entry;
        {
            std::lock_guard lock(mutex_);
            if (--halves_ > 0) {
                return;
            }
            done.swap(done_);
            entry = std::move(entry_);
        }
        const auto keep = std::move(self_);
        done(std::move(entry));
    }

    using StopHook = base::StopCallback<std::function<void()>>;

    engine::Engine& engine_;
    net::LookupPool& lookups_;
    const base::StopToken stop_;
    const ProbeLimits limits_;
    std::mutex mutex_;
    std::function<void(protocol::NetworkScanEntry)> done_; // guarded by mutex_
    protocol::NetworkScanEntry entry_;                     // guarded by mutex_
    int halves_ = 2;                                       // the echo and the lookup
    std::shared_ptr<HostProbe> self_;                      // until both have ended
    bool lookupOver_ = false;
    std::unique_ptr<engine::Timer> limit_;
    std::unique_ptr<StopHook> stopHook_;
};

} // namespace

void startHostProbe(engine::Engine& engine, net::LookupPool& lookups, base::StopToken stop, const std::string& ip,
                    ProbeLimits limits, std::function<void(protocol::NetworkScanEntry)> done) {
    std::make_shared<HostProbe>(engine, lookups, std::move(stop), ip, limits, std::move(done))->start();
}

} // namespace kestrune::scan
