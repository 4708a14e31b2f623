// The assignment scheduler under load, in one process: N TCP assignments at
// the 10-second interval against local listeners, every result encoded as it
// would go on the wire and counted. Prints one JSON object: delivered vs
// expected results per second, mean per-assignment interval, and how late
// each tick-driven run started (p50, p99, max), all over the measured window.
//
//   kestrune_sched_bench --port-base 20000 --count 5000 --warmup 30 --seconds 120
//
// CPU, memory and threads are sampled from outside (procstat.py), the same
// way for every agent in the comparison.

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/scheduler.h"
#include "protocol/codec.h"

namespace {

using namespace std::chrono_literals;
using kestrune::base::Clock;

// Runs a Scheduler with TCP assignments and measures what comes out of it. Results arrive through
// the outbox in the send lambda, which encodes and counts them, while observeStart feeds the
// lateness of run starts to a Histogram. Both write to one Counters object made of atomics, whose
// measuring flag is raised after the warm-up and lowered at the end of the window. main sleeps
// through both phases, prints the totals, then cancels the scope and destroys the scheduler.
struct Args {
    int portBase = 20000;
    int count = 1000;
    int warmup = 30;
    int seconds = 120;
    std::string host = "127.0.0.1";
};

Args parse(int argc, char** argv) {
    Args args;
    // Options are read as name and value pairs; when one is repeated, the last value wins.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--port-base") {
            args.portBase = std::stoi(value);
        } else if (key == "--count") {
            args.count = std::stoi(value);
        } else if (key == "--warmup") {
            args.warmup = std::stoi(value);
        } else if (key == "--seconds") {
            args.seconds = std::stoi(value);
        } else if (key == "--host") {
            args.host = value;
        } else {
            std::fprintf(stderr, "unknown option %s\n", key.c_str());
            std::exit(2);
        }
    }
    return args;
}

// Lateness of run starts, in 10-microsecond buckets up to one second.
class Histogram {
public:
    void add(std::chrono::nanoseconds late) {
        // A start ahead of its tick counts as 0 late. 1,234 us goes to bucket 123; everything from
        // 999,990 us up shares the last bucket, 99,999.
        const auto us = std::max<std::int64_t>(0, late.count() / 1000);
        const auto bucket = std::min<std::size_t>(static_cast<std::size_t>(us / 10), kBuckets - 1);
        buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
        count_.fetch_add(1, std::memory_order_relaxed);
        auto max = max_.load(std::memory_order_relaxed);
        // A failed exchange reloads max with the stored value, so the loop ends once us is stored
        // or another thread has stored one at least as large.
        while (us > max && !max_.compare_exchange_weak(max, us, std::memory_order_relaxed)) {
        }
    }
    std::uint64_t count() const { return count_.load(); }
    // Walks the buckets until they hold the wanted rank and returns the upper edge of that bucket.
    // With 5 samples and p = 0.5 the rank is ceil(2.5) = 3; if the third smallest lies in bucket
    // 123, the answer is 1.24 ms. Samples in the last bucket read as 1000 ms, however late they
    // were.
    double percentileMs(double p) const {
        const auto total = count();
        if (total == 0) {
            return NAN;
        }
        const auto rank = static_cast<std::uint64_t>(std::ceil(p * static_cast<double>(total)));
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < kBuckets; ++i) {
            seen += buckets_[i].load();
            if (seen >= rank) {
                return static_cast<double>(i + 1) * 0.01;
            }
        }
        return NAN;
    }
    // Kept apart from the buckets, so it is not capped at one second.
    double maxMs() const { return static_cast<double>(max_.load()) / 1000.0; }

private:
    static constexpr std::size_t kBuckets = 100000;
    std::array<std::atomic<std::uint64_t>, kBuckets> buckets_{};
    std::atomic<std::uint64_t> count_{0};
    std::atomic<std::int64_t> max_{0};
};

struct Counters {
    std::atomic<bool> measuring{false};
    std::atomic<std::uint64_t> results{0};
    std::atomic<std::uint64_t> ok{0};
    std::atomic<std::uint64_t> encodeFailures{0};
    std::atomic<std::uint64_t> bytes{0};
    // Per assignment: time of its previous result (ns since the clock's epoch).
    std::unique_ptr<std::atomic<std::int64_t>[]> last;
    std::atomic<std::int64_t> intervalSumNs{0};
    std::atomic<std::uint64_t> intervals{0};
    std::atomic<std::uint64_t> late{0}; // intervals over 15 s
    Histogram drift;
};

} // namespace

int main(int argc, char** argv) {
    const Args args = parse(argc, argv);
    // The histogram inside holds 100,000 eight-byte counters, about 800 kB, so the object lives on
    // the heap.
    auto counters = std::make_unique<Counters>();
    // The slots start at zero, which send reads as "no earlier result".
    counters->last = std::make_unique<std::atomic<std::int64_t>[]>(static_cast<std::size_t>(args.count));

    kestrune::agent::SchedulerOptions options;
    options.observeStart = [&](Clock::time_point tick, Clock::time_point start) {
        if (counters->measuring.load(std::memory_order_relaxed)) {
            counters->drift.add(start - tick);
        }
    };
    auto send = [&](kestrune::protocol::AgentToServerMessage message) {
        auto encoded = kestrune::protocol::encodeMessage(message);
        if (!encoded) {
            // Counted during the warm-up too, unlike the other totals. The slot in last stays as
            // it was, so the next interval spans the lost result.
            counters->encodeFailures++;
            return;
        }
        const auto& result = message.Results.at(0);
        // The ID is the decimal loop index given to the assignment below, which makes it the slot
        // in last.
        const auto index = std::stoul(result.AssignmentID);
        const auto now = Clock::now().time_since_epoch().count();
        // Swapped in before the measuring check so that warm-up results set the slot as well. With
        // a 30 s warm-up, results at 29 s and 39 s then give a full 10 s interval inside the
        // window.
        const auto previous = counters->last[index].exchange(now);
        if (!counters->measuring.load(std::memory_order_relaxed)) {
            return;
        }
        counters->results++;
        counters->bytes += encoded->size();
        if (result.Status == "ok") {
            counters->ok++;
        }
        if (previous != 0) {
            const auto interval = now - previous;
            counters->intervalSumNs += interval;
            counters->intervals++;
            if (interval > 15'000'000'000) {
                counters->late++;
            }
        }
    };

    // Every result goes to `send` at once, as the session's outbox takes it.
    struct CountingOutbox final : kestrune::protocol::wsSender {
        // Keeps a reference to send, not a copy, so send must outlive the outbox.
        explicit CountingOutbox(decltype(send)& count) : count_(count) {}
        void Send(kestrune::protocol::AgentToServerMessage message) override { count_(std::move(message)); }
        decltype(send)& count_;
    } outbox(send);

    std::vector<kestrune::protocol::AgentAssignmentConfig> assignments;
    for (int i = 0; i < args.count; ++i) {
        kestrune::protocol::AgentAssignmentConfig a;
        a.AssignmentID = std::to_string(i);
        a.TargetID = "target-" + std::to_string(i);
        a.IntervalSec = 10;
        a.TargetType = "tcp";
        // Each assignment gets its own port: from base 20000, assignment 4999 connects to 24999.
        a.Config = {{"host", args.host}, {"port", static_cast<double>(args.portBase + i)}};
        assignments.push_back(std::move(a));
    }

    kestrune::base::Scope agentScope;
    auto scheduler = std::make_unique<kestrune::agent::Scheduler>(agentScope, outbox, std::move(options));
    scheduler->onConfig(std::move(assignments));
    std::fprintf(stderr, "sched_bench: %d assignments started; warm-up %d s, window %d s\n", args.count, args.warmup,
                 args.seconds);
    std::this_thread::sleep_for(std::chrono::seconds(args.warmup));
    counters->measuring = true;
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(args.seconds));
    counters->measuring = false;
    // Rates are divided by the time that really passed, since a sleep may last longer than asked.
    const double window = std::chrono::duration<double>(Clock::now() - start).count();
    const auto stats = scheduler->poolStats();

    const double meanInterval = counters->intervals ? static_cast<double>(counters->intervalSumNs.load()) / 1e9 /
                                                          static_cast<double>(counters->intervals.load())
                                                    : NAN;
    // effective_per_s is the rate implied by the mean interval, while results_per_s comes from the
    // count: 5000 assignments at a mean of 12.5 s give 400 per second, against 500 expected.
    std::printf(
        "{\"count\":%d,\"window_s\":%.3f,\"expected_per_s\":%.1f,\"results_per_s\":%.2f,"
        "\"effective_per_s\":%.2f,\"mean_interval_s\":%.4f,\"intervals_over_15s\":%llu,"
        "\"ok_share\":%.4f,\"encode_failures\":%llu,\"bytes_per_result\":%.1f,"
        "\"drift_n\":%llu,\"drift_p50_ms\":%.2f,\"drift_p99_ms\":%.2f,\"drift_max_ms\":%.2f,"
        "\"pool_threads\":%zu,\"pool_peak_threads\":%zu}\n",
        args.count, window, args.count / 10.0, static_cast<double>(counters->results.load()) / window,
        args.count / meanInterval, meanInterval, static_cast<unsigned long long>(counters->late.load()),
        counters->results ? static_cast<double>(counters->ok.load()) / static_cast<double>(counters->results.load())
                          : 0.0,
        static_cast<unsigned long long>(counters->encodeFailures.load()),
        counters->results ? static_cast<double>(counters->bytes.load()) / static_cast<double>(counters->results.load())
                          : 0.0,
        static_cast<unsigned long long>(counters->drift.count()), counters->drift.percentileMs(0.50),
        counters->drift.percentileMs(0.99), counters->drift.maxMs(), stats.threads, stats.peakThreads);
    std::fflush(stdout);
    // Stay up a little so that the outside sampler's last snapshot finds us.
    std::this_thread::sleep_for(10s);
    // Cancel first, then destroy, both while the outbox, send and counters declared earlier still
    // exist for results that arrive late.
    agentScope.cancel();
    scheduler.reset();
    return 0;
}
