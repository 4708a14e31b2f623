#include "net/resolver.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kestrune::net {
namespace {

using namespace std::chrono_literals;

// The suites run in a namespace whose hosts file names loopback "localhost".
TEST(ReverseLookup, NamesLoopbackFromTheHostsFile) {
    const auto name = reverseLookup("127.0.0.1", 2000ms);
    ASSERT_TRUE(name.ok()) << name.error();
    EXPECT_EQ(*name, "localhost");
}

TEST(ReverseLookup, Failures) {
    base::StopSource stopped;
    stopped.request_stop();
    struct Case {
        const char* ip;
        base::StopToken stop;
        const char* error;
    };
    for (const auto& c : {Case{"printer.lan", {}, "lookup printer.lan: not an IP address"},
                          Case{"999.1.1.1", {}, "lookup 999.1.1.1: not an IP address"},
                          Case{"127.0.0.1", stopped.get_token(), "lookup 127.0.0.1: canceled"}}) {
        const auto name = reverseLookup(c.ip, 2000ms, c.stop);
        ASSERT_FALSE(name.ok()) << c.ip;
        EXPECT_EQ(name.error(), c.error);
    }
}

// A stop may land before the lookup starts waiting, while it waits, or just
// as the answer arrives and the wait unwinds; in none of these may the caller
// and the stopping thread end up waiting on each other. The stops are spread
// over twice the time one lookup takes, so every one of those moments is hit.
TEST(ReverseLookup, StopsRacingLookupsNeverHang) {
    using Clock = std::chrono::steady_clock;
    // The quickest of a few, so that the first one's loading of the
    // resolver's modules does not stretch the spread.
    auto oneLookup = Clock::duration::max();
    for (int i = 0; i < 5; ++i) {
        const auto begun = Clock::now();
        ASSERT_TRUE(reverseLookup("127.0.0.1", 2000ms).ok());
        oneLookup = std::min<Clock::duration>(oneLookup, Clock::now() - begun);
    }
    oneLookup = std::max<Clock::duration>(oneLookup, 1us);

    constexpr int kRounds = 1000;
    constexpr int kSpread = 50;
    std::vector<base::StopSource> sources(kRounds);
    std::atomic<int> armed{-1};
    std::atomic<int> stopped{-1};
    // One stopper for every round, since starting a thread per round costs
    // more than the lookups themselves under Wine. It spins rather than
    // yields: a yielding thread on a busy machine comes back long after the
    // lookup is over.
    std::thread stopper([&] {
        for (int round = 0; round < kRounds; ++round) {
            while (armed.load() != round) {
            }
            // Up to twice a lookup's time after the call begins, in kSpread steps.
            const auto at = Clock::now() + oneLookup * 2 * (round % kSpread) / kSpread;
            while (Clock::now() < at) {
            }
            sources[round].request_stop();
            stopped.store(round);
        }
    });
    for (int round = 0; round < kRounds; ++round) {
        const bool stopFirst = round % 10 == 0;
        if (stopFirst) {
            sources[round].request_stop();
        }
        armed.store(round);
        const auto name = reverseLookup("127.0.0.1", 60s, sources[round].get_token());
        while (stopped.load() != round) {
            std::this_thread::yield();
        }
        if (name.ok()) {
            EXPECT_FALSE(stopFirst) << "round " << round;
            EXPECT_EQ(*name, "localhost") << "round " << round;
        } else {
            EXPECT_EQ(name.error(), "lookup 127.0.0.1: canceled") << "round " << round;
        }
    }
    stopper.join();
}

} // namespace
} // namespace kestrune::net
