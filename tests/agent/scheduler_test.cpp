#include "agent/scheduler.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "testing/peer.h"

namespace kestrune::agent {
namespace {

using namespace std::chrono_literals;
using platform::Clock;
using protocol::AgentAssignmentConfig;
using protocol::AgentToServerMessage;
using protocol::CheckResultPayload;

TEST(AssignmentInterval, AtLeastTenSecondsAndNeverWraps) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t intervalSec;
        std::chrono::nanoseconds expected;
    } cases[] = {
        {0, 10s},
        {-5, 10s},
        {std::numeric_limits<std::int64_t>::min(), 10s},
        {9, 10s},
        {10, 10s},
        {11, 11s},
        {60, 60s},
        {9223372036, 9223372036s},
        {9223372037, std::chrono::nanoseconds::max()},
        {kMax, std::chrono::nanoseconds::max()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(assignmentInterval(c.intervalSec), c.expected) << c.intervalSec;
    }
    EXPECT_EQ(assignmentInterval(3, 10ms, 50ms), 50ms) << "shortened units for tests";
    EXPECT_EQ(assignmentInterval(7, 10ms, 50ms), 70ms);
}

TEST(NextRun, KeepsAGridAndAtMostOnePendingTick) {
    const Clock::time_point t0{};
    auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
    struct Case {
        const char* what;
        int gridMs;
        int nowMs;
        int atMs;
        int tickMs;
        int nextGridMs;
    } cases[] = {
        {"on time: the next grid tick", 5000, 4200, 5000, 5000, 6000},
        {"a tick fell during the run: at once, then back on the grid", 5000, 7500, 7500, 5000, 8000},
        {"ended exactly on a tick", 5000, 5000, 5000, 5000, 6000},
        {"ended exactly on a later tick", 5000, 7000, 7000, 5000, 8000},
    };
    for (const auto& c : cases) {
        const auto next = nextRun(at(c.gridMs), at(c.nowMs), 1s);
        EXPECT_EQ(next.at, at(c.atMs)) << c.what;
        EXPECT_EQ(next.tick, at(c.tickMs)) << c.what;
        EXPECT_EQ(next.grid, at(c.nextGridMs)) << c.what;
    }
    const auto far = nextRun(Clock::now(), Clock::now() - 1s, std::chrono::nanoseconds::max());
    EXPECT_EQ(far.grid, Clock::time_point::max()) << "a huge interval saturates";
}

TEST(NextRun, TheFirstTickIsTheGridPointAfterTheImmediateRun) {
    const Clock::time_point t0{};
    auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
    struct Case {
        const char* what;
        int originMs;
        int firstRunEndMs;
        int expectedMs;
    } cases[] = {
        {"the run ended before the grid starts", 1000, 300, 1000},
        {"grid points passed during the run are not owed", 1000, 3500, 4000},
        {"ended exactly on a grid point", 1000, 3000, 3000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(firstTick(at(c.originMs), at(c.firstRunEndMs), 1s), at(c.expectedMs)) << c.what;
    }
    EXPECT_EQ(firstTick(t0, Clock::time_point::max() - 1ns, std::chrono::nanoseconds::max()),
              Clock::time_point::max())
        << "a huge interval saturates";
}

TEST(GridOrigin, SpreadsAListEvenlyOverOneInterval) {
    const Clock::time_point t0{};
    EXPECT_EQ(gridOrigin(t0, 0, 1, 10s), t0 + 10s) << "a single task: one interval after the list";
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(gridOrigin(t0, i, 4, 10s), t0 + 2500ms * static_cast<int>(i + 1)) << i;
    }
    // 5,000 tasks at 10 s: one every 2 ms, the last a whole interval out.
    EXPECT_EQ(gridOrigin(t0, 0, 5000, 10s), t0 + 2ms);
    EXPECT_EQ(gridOrigin(t0, 4999, 5000, 10s), t0 + 10s);
    EXPECT_EQ(gridOrigin(t0, 2, 3, std::chrono::nanoseconds::max()), Clock::time_point::max())
        << "a huge interval saturates instead of wrapping";

    // On 250 ms beats: 5,000 tasks share 40 beats, 125 each.
    EXPECT_EQ(gridOrigin(t0, 0, 5000, 10s, 250ms), t0 + 250ms);
    EXPECT_EQ(gridOrigin(t0, 124, 5000, 10s, 250ms), t0 + 250ms);
    EXPECT_EQ(gridOrigin(t0, 125, 5000, 10s, 250ms), t0 + 500ms);
    EXPECT_EQ(gridOrigin(t0, 4999, 5000, 10s, 250ms), t0 + 10s);
    EXPECT_EQ(gridOrigin(t0, 0, 1, 10s, 250ms), t0 + 10s);
    EXPECT_EQ(gridOrigin(t0, 0, 3, 200ms, 250ms), gridOrigin(t0, 0, 3, 200ms))
        << "an interval that is not whole beats is not rounded";
}

TEST(ListBeat, LongestBeatThatKeepsEachBeatsBurstSmall) {
    struct Case {
        double checksPerSecond;
        std::chrono::nanoseconds expected;
        const char* why;
    };
    const Case cases[] = {
        {0, 1s, "an empty list"},
        {100, 1s, "1,000 checks at 10 s: 100 a beat"},
        {101, 500ms, "just over: half the beat"},
        {200, 500ms, ""},
        {500, 250ms, "5,000 checks at 10 s"},
        {1e6, 250ms, "never below the shortest beat"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(listBeat(c.checksPerSecond, 250ms, 1s, 100), c.expected) << c.checksPerSecond << " " << c.why;
    }
    EXPECT_EQ(listBeat(1, std::chrono::nanoseconds::zero(), 1s, 100), std::chrono::nanoseconds::zero())
        << "no beats stays no beats";
}

TEST(ListBeat, ARateSummedFromIntervalsMeetsItsExactBound) {
    // The scheduler adds up 1/interval per assignment; 5,000 tenths come to
    // a little over 500, which is still 250 checks in a 500 ms beat.
    double checksPerSecond = 0;
    for (int i = 0; i < 5000; ++i) {
        checksPerSecond += 1 / 10.0;
    }
    ASSERT_NE(checksPerSecond, 500.0) << "the sum no longer shows the rounding this case is about";
    EXPECT_EQ(listBeat(checksPerSecond, 250ms, 1s, 250), 500ms);
    EXPECT_EQ(listBeat(checksPerSecond, 250ms, 1s, 249), 250ms);
}

AgentAssignmentConfig assignment(std::string id, std::int64_t intervalSec = 0) {
    AgentAssignmentConfig a;
    a.AssignmentID = std::move(id);
    a.TargetID = "target-" + a.AssignmentID;
    a.IntervalSec = intervalSec;
    a.TargetType = "tcp";
    a.Config = protocol::Json{{"host", "127.0.0.1"}, {"port", 1}};
    return a;
}

// Records every run and every message the scheduler sends.
struct Recorder {
    struct Call {
        std::string id;
        platform::StopToken token;
        bool stoppedAtStart;
        Clock::time_point start;
        Clock::time_point end;
    };

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Call> calls;
    std::vector<AgentToServerMessage> sent;
    // How a run behaves, by its index among all runs; default: at once, ok.
    std::function<std::string(std::size_t index, platform::StopToken token)> behave;

    SchedulerOptions options(std::chrono::nanoseconds minimum) {
        SchedulerOptions options;
        options.unit = 1ms;
        options.minimumInterval = minimum;
        options.run = [this](const AgentAssignmentConfig& a, platform::StopToken token) {
            std::size_t index;
            const auto start = Clock::now();
            {
                std::lock_guard lock(mutex);
                index = calls.size();
                calls.push_back({a.AssignmentID, token, token.stop_requested(), start, {}});
            }
            const std::string status = behave ? behave(index, token) : "ok";
            {
                std::lock_guard lock(mutex);
                calls[index].end = Clock::now();
            }
            CheckResultPayload result;
            result.AssignmentID = a.AssignmentID;
            result.TargetID = a.TargetID;
            result.Status = status;
            return result;
        };
        return options;
    }

    Scheduler::SendFn sender() {
        return [this](AgentToServerMessage message) {
            std::lock_guard lock(mutex);
            sent.push_back(std::move(message));
            changed.notify_all();
        };
    }

    // Waits until `done` holds (checked under the lock); false after 10 s.
    template <class Predicate>
    bool waitUntil(Predicate done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return done(); });
    }

    std::size_t sentFor(const std::string& id) {
        return static_cast<std::size_t>(std::count_if(sent.begin(), sent.end(), [&](const auto& m) {
            return !m.Results.empty() && m.Results[0].AssignmentID == id;
        }));
    }
};

TEST(Scheduler, EveryAssignmentReportsAtOnceEachResultInItsOwnMessage) {
    Recorder recorder;
    Scheduler scheduler(platform::Scope{}, recorder.sender(), recorder.options(1h));
    scheduler.onConfig({assignment("a"), assignment("b"), assignment("c")});
    ASSERT_TRUE(recorder.waitUntil([&] { return recorder.sent.size() == 3; }));
    std::set<std::string> ids;
    for (const auto& message : recorder.sent) {
        EXPECT_EQ(message.Type, "results");
        ASSERT_EQ(message.Results.size(), 1u);
        ids.insert(message.Results[0].AssignmentID);
        EXPECT_TRUE(message.Hostname.empty());
        EXPECT_TRUE(message.Entries.empty());
    }
    EXPECT_EQ(ids, (std::set<std::string>{"a", "b", "c"}));
}

TEST(Scheduler, ADuplicateGetsATaskOfItsOwn) {
    Recorder recorder;
    Scheduler scheduler(platform::Scope{}, recorder.sender(), recorder.options(1h));
    scheduler.onConfig({assignment("a"), assignment("a")});
    ASSERT_TRUE(recorder.waitUntil([&] { return recorder.sent.size() == 2; }));
    EXPECT_EQ(recorder.sentFor("a"), 2u);
}

TEST(Scheduler, TheSameListAgainRestartsEveryTaskAndRetiresTheOldOnes) {
    Recorder recorder;
    Scheduler scheduler(platform::Scope{}, recorder.sender(), recorder.options(20ms));
    const std::vector<AgentAssignmentConfig> list{assignment("a"), assignment("b", 30)};
    scheduler.onConfig(list);
    ASSERT_TRUE(recorder.waitUntil([&] { return recorder.sentFor("a") >= 3 && recorder.sentFor("b") >= 3; }));

    platform::StopToken first;
    std::size_t before;
    {
        std::lock_guard lock(recorder.mutex);
        first = recorder.calls.front().token;
    }
    scheduler.onConfig(list);
    {
        std::lock_guard lock(recorder.mutex);
        before = recorder.calls.size();
    }
    ASSERT_TRUE(recorder.waitUntil([&] {
        std::size_t a = 0;
        std::size_t b = 0;
        for (std::size_t i = before; i < recorder.calls.size(); ++i) {
            (recorder.calls[i].id == "a" ? a : b) += 1;
        }
        return a >= 3 && b >= 3;
    }));
    std::lock_guard lock(recorder.mutex);
    EXPECT_TRUE(first.stop_requested()) << "the first generation is cancelled";
    for (std::size_t i = before; i < recorder.calls.size(); ++i) {
        EXPECT_FALSE(recorder.calls[i].token == first) << "run " << i << " belongs to the first generation";
        EXPECT_FALSE(recorder.calls[i].stoppedAtStart);
    }
}

TEST(Scheduler, AnEmptyListStopsEveryCheck) {
    Recorder recorder;
    Scheduler scheduler(platform::Scope{}, recorder.sender(), recorder.options(10ms));
    scheduler.onConfig({assignment("a"), assignment("b")});
    ASSERT_TRUE(recorder.waitUntil([&] { return recorder.sent.size() >= 6; }));
    scheduler.onConfig({});
    // A run a worker had already taken up may still begin; let it.
    std::this_thread::sleep_for(30ms);
    std::size_t after;
    {
        std::lock_guard lock(recorder.mutex);
        after = recorder.calls.size();
    }
    std::this_thread::sleep_for(100ms); // ten intervals
    std::lock_guard lock(recorder.mutex);
    EXPECT_EQ(recorder.calls.size(), after);
}

TEST(Scheduler, ACheckThatOutlastsItsIntervalRunsAgainRightAfterItNotInABurst) {
    Recorder recorder;
    // Interval 200 ms; the second run takes 500 ms, so two ticks fall during it.
    recorder.behave = [](std::size_t index, platform::StopToken token) {
        if (index == 1) {
            platform::sleepFor(token, 500ms);
        }
        return std::string("ok");
    };
    Scheduler scheduler(platform::Scope{}, recorder.sender(), recorder.options(200ms));
    const auto listed = Clock::now();
    scheduler.onConfig({assignment("slow")});
    ASSERT_TRUE(recorder.waitUntil([&] { return recorder.sent.size() >= 4; }));
    std::lock_guard lock(recorder.mutex);
    const auto& runs = recorder.calls;
    EXPECT_LT(runs[2].start - runs[1].end, 100ms) << "the pending tick runs as soon as the slow run ends";
    // A single task's ticks fall 200 ms apart from when the list arrived: the
    // fourth run answers the fourth tick, the ones dropped during the slow run
    // never run.
    EXPECT_GE(runs[3].start, listed + 800ms) << "the dropped ticks do not run";
    for (std::size_t i = 1; i < runs.size(); ++i) {
        EXPECT_GE(runs[i].start, runs[i - 1].end) << "runs of one task never overlap";
    }
}

TEST(Scheduler, StoppingTheAgentEndsRunsInFlightWithoutFalseDownResults) {
    Recorder recorder;
    std::atomic<int> started{0};
    // "a" gives up when told to stop; "b" finishes its check regardless.
    recorder.behave = [&](std::size_t, platform::StopToken token) {
        ++started;
        recorder.changed.notify_all();
        platform::waitForStop(token);
        return std::string("down");
    };
    platform::Scope agent;
    SchedulerOptions options = recorder.options(10ms);
    auto run = options.run;
    options.run = [&, run](const AgentAssignmentConfig& a, platform::StopToken token) {
        auto result = run(a, token);
        if (a.AssignmentID == "b") {
            result.Status = "ok";
        }
        return result;
    };
    Scheduler scheduler(agent, recorder.sender(), std::move(options));
    scheduler.onConfig({assignment("a"), assignment("b")});
    ASSERT_TRUE(recorder.waitUntil([&] { return started == 2; }));
    agent.cancel();
    ASSERT_TRUE(recorder.waitUntil([&] { return recorder.sent.size() == 1; }));
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(recorder.mutex);
    ASSERT_EQ(recorder.sent.size(), 1u) << "only the completed check reports";
    EXPECT_EQ(recorder.sent[0].Results[0].AssignmentID, "b");
    EXPECT_EQ(recorder.calls.size(), 2u) << "nothing runs after the stop";
}

TEST(Scheduler, ListsAfterTheAgentStoppedStartNothing) {
    Recorder recorder;
    platform::Scope agent;
    agent.cancel();
    Scheduler scheduler(agent, recorder.sender(), recorder.options(10ms));
    scheduler.onConfig({assignment("a")});
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(recorder.mutex);
    EXPECT_TRUE(recorder.calls.empty());
}

TEST(Scheduler, DestructionStopsRunsInFlight) {
    Recorder recorder;
    std::atomic<bool> running{false};
    recorder.behave = [&](std::size_t, platform::StopToken token) {
        running = true;
        recorder.changed.notify_all();
        platform::waitForStop(token);
        return std::string("down");
    };
    {
        Scheduler scheduler(platform::Scope{}, recorder.sender(), recorder.options(10ms));
        scheduler.onConfig({assignment("a")});
        ASSERT_TRUE(recorder.waitUntil([&] { return running.load(); }));
    }
    std::lock_guard lock(recorder.mutex);
    EXPECT_TRUE(recorder.sent.empty());
}

TEST(Scheduler, RunsRealTCPChecks) {
    auto target = testing::Peer::startPython("tcp_target.py");
    ASSERT_NE(target, nullptr);
    Recorder recorder;
    SchedulerOptions options;
    options.minimumInterval = 20ms;
    options.unit = 1ms;
    Scheduler scheduler(platform::Scope{}, recorder.sender(), std::move(options));
    auto open = assignment("open");
    open.Config["port"] = target->port();
    auto closed = assignment("closed");
    closed.Config["port"] = target->info()["closed"].get<int>();
    scheduler.onConfig({open, closed});
    ASSERT_TRUE(recorder.waitUntil([&] { return recorder.sentFor("open") >= 3 && recorder.sentFor("closed") >= 3; }));
    std::lock_guard lock(recorder.mutex);
    for (const auto& message : recorder.sent) {
        const auto& result = message.Results.at(0);
        if (result.AssignmentID == "open") {
            EXPECT_EQ(result.Status, "ok") << result.Error;
        } else {
            EXPECT_EQ(result.Status, "down");
            EXPECT_NE(result.Error.find("connect: connection refused"), std::string::npos) << result.Error;
        }
        EXPECT_EQ(result.Ts.size(), 20u) << result.Ts;
    }
}

} // namespace
} // namespace kestrune::agent
