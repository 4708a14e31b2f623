/*
 * Drives the engine's TCP dials, host lookups and UDP channels through the callbacks they report
 * to. Most dials report into a Batch, which stores the text and kind of each ending and releases
 * the waiting test at the last one. Two tests destroy the engine while work is pending and check
 * which callbacks stay uncalled. The UDP test wraps opening and receiving into blocking calls.
 */
#include "engine/engine.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/echo_socket.h"
#include "net/resolver.h"

#include "testing/latch.h"
#include "testing/peer.h"
#include "testing/wine.h"

namespace kestrune::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Collects the errors of a batch of dials and lets the test wait for all.
class Batch {
public:
    // size must equal the number of dials that will report; if fewer do, wait() does not return.
    explicit Batch(std::size_t size) : left_(static_cast<std::ptrdiff_t>(size)) {}

    // The callback keeps a bare pointer to the batch, so the batch must stay in place until wait()
    // has returned. Reports may come from several engine threads, hence the lock.
    Engine::DialDone done() {
        return [this](base::Status status) {
            {
                std::lock_guard lock(mutex_);
                errors_.push_back(status ? std::string("connected") : status.error());
                // The kind is read only on failure. A success still adds an empty entry, so that
                // an index means the same dial in both vectors.
                kinds_.push_back(status ? std::nullopt : std::optional(status.errorKind()));
            }
            // Counted down after both vectors are written, so the results are complete once wait()
            // returns.
            left_.count_down();
        };
    }
    void wait() { left_.wait(); }
    std::vector<std::string> errors() {
        std::lock_guard lock(mutex_);
        return errors_;
    }
    // The kind of each error, in the order of errors(); none for a success.
    std::vector<std::optional<base::ErrorKind>> kinds() {
        std::lock_guard lock(mutex_);
        return kinds_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> errors_;
    std::vector<std::optional<base::ErrorKind>> kinds_;
    testing::Latch left_;
};

std::size_t countOf(const std::vector<std::string>& errors, const std::string& text) {
    return static_cast<std::size_t>(std::count(errors.begin(), errors.end(), text));
}

// The kind is wrapped to match the elements; the empty entries of successful dials equal no kind
// and are not counted.
std::size_t countOf(const std::vector<std::optional<base::ErrorKind>>& kinds, base::ErrorKind kind) {
    return static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), std::optional(kind)));
}

TEST(Engine, DialsEndOnTheirOwnTerms) {
    auto target = testing::Peer::startPython("tcp_target.py");
    ASSERT_NE(target, nullptr);
    const std::string open = std::to_string(target->port());
    const std::string closed = std::to_string(target->info()["closed"].get<int>());
    const std::string open6 = std::to_string(target->info()["port6"].get<int>());
    using base::ErrorKind;
    // A port out of range, such as 99999, is Malformed just like an address without a port, since
    // both fail before any connect; a success has no kind.
    struct Case {
        std::string address;
        std::string outcome;
        std::optional<ErrorKind> kind;
    } cases[] = {
        {"127.0.0.1:" + open, "connected", std::nullopt},
        {"[::1]:" + open6, "connected", std::nullopt},
        {"localhost:" + open, "connected", std::nullopt}, // through the lookup pool
        {"127.0.0.1:" + closed, "dial tcp 127.0.0.1:" + closed + ": connect: connection refused", ErrorKind::Refused},
        {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address", ErrorKind::Malformed},
        {"127.0.0.1:99999", "dial tcp: address 99999: invalid port", ErrorKind::Malformed},
    };
    Engine engine({2, 2});
    for (const auto& c : cases) {
        Batch batch(1);
        engine.dialTCP(c.address, 10s, {}, batch.done());
        batch.wait();
        EXPECT_EQ(batch.errors().at(0), c.outcome) << c.address;
        EXPECT_EQ(batch.kinds().at(0), c.kind) << c.address;
    }
}

// Thousands of dials to a host that drops every SYN wait together on the
// engine's few threads: each ends at its own limit, and a stop ends the
// ones still waiting at once, long before theirs.
TEST(Engine, ThousandsOfSilentDialsEndAtTheirLimitOrAtTheStop) {
    auto silent = testing::Peer::startPython("drop_netns.py");
    ASSERT_NE(silent, nullptr);
    const std::string host = silent->info()["host"];
    const std::string address = host + ":22";
    constexpr std::size_t kDials = 2000;
    // Declared before both batches and so destroyed after them. Each batch must therefore be
    // waited for, or a late dial would report into one that is gone.
    Engine engine;

    Batch limited(kDials);
    for (std::size_t i = 0; i < kDials; ++i) {
        engine.dialTCP(address, 500ms, {}, limited.done());
    }
    limited.wait();
    // Counting the exact text catches a dial that ended in another way: a single one leaves the
    // count at 1999.
    EXPECT_EQ(countOf(limited.errors(), "dial tcp " + address + ": i/o timeout"), kDials);
    EXPECT_EQ(countOf(limited.kinds(), base::ErrorKind::Timeout), kDials);

    base::StopSource stop;
    Batch stopped(kDials);
    for (std::size_t i = 0; i < kDials; ++i) {
        engine.dialTCP(address, std::chrono::hours(1), stop.get_token(), stopped.done());
    }
    const auto stoppedAt = Clock::now();
    stop.request_stop();
    stopped.wait();
    // The time goes into the test report as stop_ms and is not compared with a bound.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stoppedAt);
    ::testing::Test::RecordProperty("stop_ms", std::to_string(took.count()));
    EXPECT_EQ(countOf(stopped.errors(), "dial tcp " + address + ": operation was canceled"), kDials);
    EXPECT_EQ(countOf(stopped.kinds(), base::ErrorKind::Cancelled), kDials);
}

// A connect fails as the system reports it, in words and in kind alike on
// every system: refused by a closed port, unreachable where the network
// says so, timed out where nothing answers at all.
TEST(Engine, ConnectFailuresSayWhatTheSystemReported) {
    auto target = testing::Peer::startPython("tcp_target.py");
    auto unreachable = testing::Peer::startPython("drop_netns.py", {"--answer", "host-unreachable"});
    auto silent = testing::Peer::startPython("drop_netns.py");
    ASSERT_NE(target, nullptr);
    ASSERT_NE(unreachable, nullptr);
    ASSERT_NE(silent, nullptr);
    const std::string refused = "127.0.0.1:" + std::to_string(target->info()["closed"].get<int>());
    const std::string downHost = std::string(unreachable->info()["host"]) + ":22";
    const std::string silentHost = std::string(silent->info()["host"]) + ":22";
    // The limit is what the silent host uses up; the others end when the
    // answer comes, long before theirs.
    struct Case {
        // The text tells who ended the dial: what the system reports follows connect:, while the
        // limit given to the engine ends it with i/o timeout and names no step.
        std::string address;
        std::chrono::milliseconds limit;
        std::string error;
        base::ErrorKind kind;
    } cases[] = {
        {refused, 10s, "dial tcp " + refused + ": connect: connection refused", base::ErrorKind::Refused},
        {downHost, 10s, "dial tcp " + downHost + ": connect: no route to host", base::ErrorKind::Unreachable},
        {silentHost, 300ms, "dial tcp " + silentHost + ": i/o timeout", base::ErrorKind::Timeout},
    };
    Engine engine({1, 1});
    for (const auto& c : cases) {
        Batch batch(1);
        engine.dialTCP(c.address, c.limit, {}, batch.done());
        batch.wait();
        EXPECT_EQ(batch.errors().at(0), c.error) << c.address;
        EXPECT_EQ(batch.kinds().at(0), std::optional(c.kind)) << c.address;
    }
}

TEST(Engine, DestroyedWithDialsInFlightCallsNoneOfThem) {
    auto silent = testing::Peer::startPython("drop_netns.py");
    ASSERT_NE(silent, nullptr);
    const std::string address = std::string(silent->info()["host"]) + ":22";
    // Lives outside the engine's scope, so a callback during destruction would still have a
    // counter to raise. It is atomic because engine threads may do so.
    std::atomic<int> called{0};
    {
        Engine engine({2, 1});
        for (int i = 0; i < 100; ++i) {
            engine.dialTCP(address, std::chrono::hours(1), {}, [&](base::Status) { ++called; });
        }
        // A name nobody can resolve keeps a lookup thread busy or queued.
        engine.dialTCP("no-such-host.invalid:80", std::chrono::hours(1), {}, [&](base::Status) { ++called; });
    }
    // The 100 silent dials had an hour to go and could not have reached their limit, so a count
    // above 1 means some were called as the engine went.
    EXPECT_LE(called.load(), 1) << "only the lookup may have failed before the engine went";
}

// The system resolver cannot be interrupted: a lookup still in it when the
// engine goes finishes later on its pool thread, and its answer must reach
// nothing of the engine that has gone (ASan watches this one).
TEST(Engine, ALookupThatOutlivesTheEngineDeliversNothing) {
    // The three latches fix the order: the lookup is inside the resolver, the engine is destroyed,
    // the resolver may answer, the pool's job is gone.
    testing::Latch inResolver(1);
    testing::Latch resolverMayAnswer(1);
    testing::Latch jobGone(1);
    // Dropped with the last copy of the resolver, which the pool's job holds.
    struct Witness {
        explicit Witness(testing::Latch& latch) : gone(latch) {}
        // Without copies the destructor counts down once, when the last shared owner lets go.
        Witness(const Witness&) = delete;
        ~Witness() { gone.count_down(); }
        testing::Latch& gone;
    };
    auto witness = std::make_shared<Witness>(jobGone);
    std::atomic<bool> called{false};
    {
        Engine engine({1, 1});
        lookUpHostAddresses(
            engine, "slow.example",
            [&, witness](const std::string&) -> base::Result<std::vector<net::IpAddress>> {
                // Tells the test that the lookup is running, then holds the pool thread, as a slow
                // system resolver would, until the engine is gone.
                inResolver.count_down();
                resolverMayAnswer.wait();
                return std::vector<net::IpAddress>{*net::parseAddressLiteral("192.0.2.1")};
            },
            Clock::now() + std::chrono::hours(1), {}, [&](auto) { called = true; });
        // Gives up the test's own share, which would otherwise keep the witness alive and leave
        // the wait for jobGone without an end.
        witness.reset();
        // Without this wait the engine could go before the lookup had started, and the case under
        // test would not arise.
        inResolver.wait();
    }
    resolverMayAnswer.count_down();
    // The resolver uses the latches by reference, so they must outlast the job. By now the answer
    // has also been given and dropped, which is what makes the check of called mean something.
    jobGone.wait();
    EXPECT_FALSE(called.load());
}

TEST(EngineUdp, ReceivesTimesOutStopsAndReportsAnUnreachablePort) {
    auto target = testing::Peer::startPython("tcp_target.py");
    ASSERT_NE(target, nullptr);
    Engine engine({1, 1});
    // A UDP port nobody listens on: the host answers port unreachable.
    const auto closed = static_cast<std::uint16_t>(target->info()["closed"].get<int>());

    // Shared by the waiting test and the callback, which holds its own reference, so the state
    // lasts until both have let go.
    struct Opened {
        std::mutex mutex;
        std::optional<base::Result<std::shared_ptr<UdpChannel>>> result;
        testing::Latch ready{1};
    };
    const auto open = [&](const std::string& host, std::uint16_t port, base::StopToken stop = {}) {
        auto opened = std::make_shared<Opened>();
        engine.openUDP(host, port, 2s, std::move(stop), [opened](auto result) {
            std::lock_guard lock(opened->mutex);
            opened->result.emplace(std::move(result));
            opened->ready.count_down();
        });
        opened->ready.wait();
        std::lock_guard lock(opened->mutex);
        return std::move(*opened->result);
    };
    const auto receive = [](UdpChannel& channel, Clock::duration within, base::StopToken stop = {}) {
        // The callback uses these locals by reference. It counts down with the mutex held, so
        // taking the mutex after the latch makes sure it has released it before they go.
        std::optional<base::Result<UdpChannel::Received>> got;
        testing::Latch ready(1);
        std::mutex mutex;
        channel.receive(Clock::now() + within, std::move(stop), [&](base::Result<UdpChannel::Received> received) {
            std::lock_guard lock(mutex);
            got.emplace(std::move(received));
            ready.count_down();
        });
        ready.wait();
        std::lock_guard lock(mutex);
        return std::move(*got);
    };

    // Opening succeeds though nobody listens: setting the remote of a UDP socket sends nothing, so
    // only a datagram can find out.
    auto channel = open("127.0.0.1", closed);
    ASSERT_TRUE(channel.ok()) << channel.error();
    EXPECT_EQ((*channel)->remote(), "127.0.0.1:" + std::to_string(closed));

    // Nothing has been sent, so no answer is due. Running out of time is an ordinary outcome with
    // a kind, not an error.
    auto quiet = receive(**channel, 100ms);
    ASSERT_TRUE(quiet.ok()) << quiet.error();
    EXPECT_EQ(quiet->kind, UdpChannel::Received::Kind::TimedOut);

    base::StopSource stop;
    stop.request_stop();
    // The token is already stopped, so the receive ends without using its hour, again with a kind
    // and not an error.
    auto stopped = receive(**channel, std::chrono::hours(1), stop.get_token());
    ASSERT_TRUE(stopped.ok());
    EXPECT_EQ(stopped->kind, UdpChannel::Received::Kind::Stopped);

    const std::uint8_t probe[] = {1, 2, 3};
    // Sending itself succeeds; the port-unreachable answer shows up in the receive that follows.
    ASSERT_TRUE((*channel)->send(probe).ok());
    auto refused = receive(**channel, 5s);
#ifdef _WIN32
    if (testing::underWine() && refused.ok()) {
        EXPECT_EQ(refused->kind, UdpChannel::Received::Kind::TimedOut) << "Wine passes no port unreachable on";
    } else
#endif
    {
        ASSERT_FALSE(refused.ok()) << "the host's port-unreachable answer is an error";
        EXPECT_EQ(refused.error().rfind("read udp 127.0.0.1:" + std::to_string(closed) + ": ", 0), 0u)
            << refused.error();
    }

    // The name is resolved before there is a channel, and the error starts with lookup, without
    // the dial tcp of a TCP dial.
    auto unknown = open("no-such-host.invalid", 161);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().rfind("lookup no-such-host.invalid: ", 0), 0u) << unknown.error();
}

} // namespace
} // namespace kestrune::engine
