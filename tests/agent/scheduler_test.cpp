#include "agent/scheduler.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "testing/peer.h"

namespace kestrune::agent {
namespace {

using namespace std::chrono_literals;
using base::Clock;
using protocol::AgentAssignmentConfig;
using protocol::AgentToServerMessage;
using protocol::CheckResultPayload;

// The upper cases sit on the edge of 64-bit nanoseconds, whose maximum is 9223372036854775807:
// 9223372036 s still fits, and one second more saturates where a plain multiplication would wrap.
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
    // The second argument is the length of one unit and the third the minimum: 3 × 10 ms is raised
    // to 50 ms, while 7 × 10 ms stays at 70 ms.
    EXPECT_EQ(assignmentInterval(3, 10ms, 50ms), 50ms) << "shortened units for tests";
    EXPECT_EQ(assignmentInterval(7, 10ms, 50ms), 70ms);
}

// nextRun takes the next tick due, the time the last run ended and the interval. It returns when
// to run, which tick that run answers, and the tick to wait for afterwards. With a tick due at
// 5000 and a run that ended at 7500, the next run starts at 7500 and answers 5000. The ticks at
// 6000 and 7000 are dropped, and the grid goes on at 8000.
TEST(NextRun, KeepsAGridAndAtMostOnePendingTick) {
    // The clock's zero point serves as the origin, so the table can state times as plain
    // milliseconds.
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
    // The tick is still ahead here, so this is the on-time case, in which the next grid point is
    // the tick plus the interval. That sum would overflow.
    const auto far = nextRun(Clock::now(), Clock::now() - 1s, std::chrono::nanoseconds::max());
    EXPECT_EQ(far.grid, Clock::time_point::max()) << "a huge interval saturates";
}

// An interval of 0 is raised to the minimum, so the minimum given in the options is the interval
// in most tests. The target follows from the id, which gives each assignment a distinct one.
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
struct Recorder final : protocol::wsSender {
    // One run. end keeps the clock's zero value until the run has finished, and tests use that to
    // tell a run in flight from one that is over.
    struct Call {
        std::string id;
        std::string target;
        base::StopToken token;
        bool stoppedAtStart;
        Clock::time_point start;
        Clock::time_point end;
    };

    // Guards the records below. behave is the exception: it is set before the first list is handed
    // over and read without the lock.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Call> calls;
    std::map<std::string, std::size_t> runsById;
    std::size_t idsRunTwice = 0; // assignments with at least two runs started
    std::vector<AgentToServerMessage> sent;
    // How a run behaves, by its index among all runs; default: at once, ok.
    std::function<std::string(std::size_t index, base::StopToken token)> behave;

    // The run function keeps a pointer to this recorder, so the recorder must outlive each
    // scheduler that got these options.
    SchedulerOptions options(std::chrono::nanoseconds minimum) {
        SchedulerOptions options;
        // With a unit of 1 ms, an IntervalSec of 30 means 30 ms.
        options.unit = 1ms;
        options.minimumInterval = minimum;
        options.run = [this](const AgentAssignmentConfig& a, base::StopToken token) {
            std::size_t index;
            const auto start = Clock::now();
            {
                // The index is taken and the entry appended under one lock, so the index is the
                // entry's place even when many runs start together.
                std::lock_guard lock(mutex);
                index = calls.size();
                // Counts an assignment at the moment it goes from one run to two, and so just
                // once. A waiting test can then compare a single number and need not walk through
                // the map after each run.
                if (++runsById[a.AssignmentID] == 2) {
                    ++idsRunTwice;
                }
                calls.push_back({a.AssignmentID, a.TargetID, token, token.stop_requested(), start, {}});
            }
            // Called without the lock, because a scripted run may sleep or block. Holding the lock
            // would stall the other runs and the test's own waiting.
            const std::string status = behave ? behave(index, token) : "ok";
            {
                std::lock_guard lock(mutex);
                // Goes by index and not by a reference kept from above, since other runs may have
                // made the vector move in the meantime.
                calls[index].end = Clock::now();
            }
            // The end is recorded before the result is returned, so once a run's message has
            // arrived its end time is known too.
            changed.notify_all();
            CheckResultPayload result;
            result.AssignmentID = a.AssignmentID;
            result.TargetID = a.TargetID;
            result.Status = status;
            return result;
        };
        return options;
    }

    protocol::wsSender& sender() { return *this; }
    // Called on the scheduler's threads, while the test thread waits for the count to grow.
    void Send(AgentToServerMessage message) override {
        std::lock_guard lock(mutex);
        sent.push_back(std::move(message));
        changed.notify_all();
    }

    // Waits until `done` holds (checked under the lock); false after 10 s.
    template <class Predicate>
    bool waitUntil(Predicate done) {
        // The predicate runs with the mutex held. It may read the records directly, as sentFor
        // does, and must not take the lock itself.
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return done(); });
    }

    // The caller holds the mutex. Only the first result of a message is looked at, so an
    // assignment further back in a message with several results is not counted.
    std::size_t sentFor(const std::string& id) {
        return static_cast<std::size_t>(std::count_if(sent.begin(), sent.end(), [&](const auto& m) {
            return !m.Results.empty() && m.Results[0].AssignmentID == id;
        }));
    }
};

TEST(Scheduler, EveryAssignmentReportsAtOnceEachResultInItsOwnMessage) {
    Recorder recorder;
    // An interval of one hour leaves room for nothing but the immediate first runs, so the number
    // of messages is exact.
    Scheduler scheduler(base::Scope{}, recorder.sender(), recorder.options(1h));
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
    Scheduler scheduler(base::Scope{}, recorder.sender(), recorder.options(1h));
    scheduler.onConfig({assignment("a"), assignment("a")});
    // Two messages for one id show that the tasks are not merged by assignment id.
    ASSERT_TRUE(recorder.waitUntil([&] { return recorder.sent.size() == 2; }));
    EXPECT_EQ(recorder.sentFor("a"), 2u);
}

TEST(Scheduler, AssignmentsPastTheBoundAreAnsweredDownOnceAndNeverRun) {
    Recorder recorder;
    SchedulerOptions options = recorder.options(1h);
    options.maxAssignments = 2;
    Scheduler scheduler(base::Scope{}, recorder.sender(), options);
    scheduler.onConfig({assignment("a"), assignment("b"), assignment("c"), assignment("d")});
    ASSERT_TRUE(recorder.waitUntil([&] { return recorder.sent.size() == 3; }));
    std::lock_guard lock(recorder.mutex);
    EXPECT_EQ(recorder.runsById, (std::map<std::string, std::size_t>{{"a", 1}, {"b", 1}}));
    const auto refused =
        std::find_if(recorder.sent.begin(), recorder.sent.end(), [](const auto& m) { return m.Results.size() == 2; });
    ASSERT_NE(refused, recorder.sent.end()) << "one message answers every assignment past the bound";
    for (const auto& [result, id] : {std::pair{refused->Results[0], "c"}, std::pair{refused->Results[1], "d"}}) {
        EXPECT_EQ(result.AssignmentID, id);
        EXPECT_EQ(result.Status, "down");
        EXPECT_NE(result.Error.find("more than 2"), std::string::npos) << result.Error;
    }
}

TEST(Scheduler, TheSameListAgainRestartsEveryTaskAndRetiresTheOldOnes) {
    Recorder recorder;
    Scheduler scheduler(base::Scope{}, recorder.sender(), recorder.options(20ms));
    // The lists are the same but for the target, which tells the runs of
    // the two generations apart.
    auto list = [](const std::string& generation) {
        // "a" runs at the 20 ms minimum and "b" at 30 ms, so both the raised and the given
        // interval are covered.
        auto a = assignment("a");
        auto b = assignment("b", 30);
        a.TargetID = b.TargetID = generation;
        return std::vector<AgentAssignmentConfig>{a, b};
    };
    auto runsOf = [&](const std::string& generation) {
        return std::count_if(recorder.calls.begin(), recorder.calls.end(),
                             [&](const Recorder::Call& call) { return call.target == generation; });
    };
    scheduler.onConfig(list("first"));
    ASSERT_TRUE(recorder.waitUntil([&] { return recorder.sentFor("a") >= 3 && recorder.sentFor("b") >= 3; }));
    scheduler.onConfig(list("second"));
    std::ptrdiff_t firstRuns = 0;
    {
        // Taken after onConfig has returned, when the old tasks are already retired.
        std::lock_guard lock(recorder.mutex);
        firstRuns = runsOf("first");
    }
    // Six new runs give a surviving old task ample time to show itself.
    ASSERT_TRUE(recorder.waitUntil([&] { return runsOf("second") >= 6; }));
    std::lock_guard lock(recorder.mutex);
    // A run of the first generation that had passed its wait just as the
    // second list came may still be recorded after it; nothing later is.
    EXPECT_LE(runsOf("first"), firstRuns + 2) << "the first generation runs nothing more";
    for (const auto& call : recorder.calls) {
        EXPECT_FALSE(call.stoppedAtStart) << "a replaced list stops no run";
    }
}

TEST(Scheduler, TheFirstTickFallsOneIntervalAfterTheFirstRunEnded) {
    Recorder recorder;
    // The first run takes a while: the ticker starts when it has ended, not
    // when it started or when the list came.
    recorder.behave = [](std::size_t index, base::StopToken token) {
        if (index == 0) {
            base::sleepFor(token, 150ms);
        }
        return std::string("ok");
    };
    Scheduler scheduler(base::Scope{}, recorder.sender(), recorder.options(200ms));
    scheduler.onConfig({assignment("a")});
    ASSERT_TRUE(recorder.waitUntil([&] { return recorder.sent.size() >= 4; }));
    std::lock_guard lock(recorder.mutex);
    const auto& runs = recorder.calls;
    // The bounds are lower ones: a loaded machine can delay a run but cannot make it early. With
    // the first run ending at time E, runs 1, 2 and 3 may start no earlier than E + 200, E + 400
    // and E + 600 ms.
    for (std::size_t k = 1; k < 4; ++k) {
        EXPECT_GE(runs[k].start, runs[0].end + 200ms * static_cast<int>(k)) << "run " << k << " before its tick";
    }
}

TEST(Scheduler, AThousandAssignmentsRunOnceAtOnceAndNoSecondTimeBeforeOneInterval) {
    Recorder recorder;
    constexpr std::size_t kCount = 1000;
    constexpr auto kInterval = 300ms;
    Scheduler scheduler(base::Scope{}, recorder.sender(), recorder.options(kInterval));
    std::vector<AgentAssignmentConfig> list;
    for (std::size_t i = 0; i < kCount; ++i) {
        list.push_back(assignment("a" + std::to_string(i)));
    }
    scheduler.onConfig(list);
    // Tasks whose first run ended early run many times before the last one
    // runs twice (under a sanitizer the first burst takes longer than an
    // interval): wait for each to have a second run.
    ASSERT_TRUE(recorder.waitUntil([&] { return recorder.idsRunTwice == kCount; }));
    std::lock_guard lock(recorder.mutex);
    // The pointers into calls stay valid because the lock is held, so no run can append to the
    // vector.
    std::map<std::string, std::vector<const Recorder::Call*>> byId;
    for (const auto& call : recorder.calls) {
        byId[call.id].push_back(&call);
    }
    ASSERT_EQ(byId.size(), kCount);
    for (const auto& [id, runs] : byId) {
        ASSERT_GE(runs.size(), 2u) << id;
        // Every tick is a whole number of intervals after the first run ended.
        for (std::size_t k = 1; k < runs.size() && runs[k]->end != Clock::time_point{}; ++k) {
            // Each further run needs a tick of its own, so run k cannot start before k intervals
            // have passed.
            ASSERT_GE(runs[k]->start, runs[0]->end + kInterval * static_cast<int>(k)) << id << " run " << k;
        }
    }
}

TEST(Scheduler, AReplacedListsRunsInFlightCompleteAndReportWhateverTheyFound) {
    Recorder recorder;
    std::mutex gate;
    std::condition_variable opened;
    bool open = false;
    std::atomic<int> holding{0};
    // The first run of "up" and of "gone" wait at the gate, as a slow check
    // (a group of hosts, say) would; "up" then finds its target, "gone" not.
    recorder.behave = [&](std::size_t index, base::StopToken token) {
        // Indexes 0 and 1 belong to the first list, because the second is handed over once both of
        // its runs are at the gate.
        if (index < 2) {
            ++holding;
            // The counter is not part of the recorder, so the waiting test has to be woken by
            // hand.
            recorder.changed.notify_all();
            // The gate has a mutex of its own, which leaves the recorder free to log the runs of
            // the new list meanwhile.
            std::unique_lock lock(gate);
            opened.wait(lock, [&] { return open; });
        }
        // Read after the gate has opened, hence long after the list was replaced. A "stopped" here
        // passes through the wrapper below and fails the checks at the end: replacing a list must
        // not signal a stop to its runs.
        return std::string(token.stop_requested() ? "stopped" : "");
    };
    SchedulerOptions options = recorder.options(20ms);
    // Wraps the recorder's function to pick the status by id, which behave does not get to see.
    // The capture copies the old function first; calling through options.run would make the
    // wrapper call itself.
    options.run = [run = options.run](const AgentAssignmentConfig& a, base::StopToken token) {
        auto result = run(a, token);
        result.Status = result.Status == "stopped" ? "stopped" : a.AssignmentID == "gone" ? "down" : "ok";
        return result;
    };
    Scheduler scheduler(base::Scope{}, recorder.sender(), std::move(options));
    scheduler.onConfig({assignment("up"), assignment("gone")});
    ASSERT_TRUE(recorder.waitUntil([&] { return holding == 2; }));
    scheduler.onConfig({assignment("next")});
    // The new list reports three times while both old runs are still held, so it does not wait for
    // them.
    ASSERT_TRUE(recorder.waitUntil([&] { return recorder.sentFor("next") >= 3; }));
    {
        std::lock_guard lock(gate);
        open = true;
    }
    opened.notify_all();
    ASSERT_TRUE(recorder.waitUntil([&] { return recorder.sentFor("up") == 1 && recorder.sentFor("gone") == 1; }));
    // Three more reports of the new list leave time for an old task to run again, if it still
    // could.
    ASSERT_TRUE(recorder.waitUntil([&] { return recorder.sentFor("next") >= 6; }));
    std::lock_guard lock(recorder.mutex);
    EXPECT_EQ(recorder.sentFor("up"), 1u) << "the old list runs nothing more";
    EXPECT_EQ(recorder.sentFor("gone"), 1u);
    for (const auto& message : recorder.sent) {
        const auto& result = message.Results.at(0);
        if (result.AssignmentID == "up") {
            EXPECT_EQ(result.Status, "ok");
        } else if (result.AssignmentID == "gone") {
            EXPECT_EQ(result.Status, "down");
        }
    }
}

TEST(Scheduler, AnEmptyListStopsEveryCheck) {
    Recorder recorder;
    Scheduler scheduler(base::Scope{}, recorder.sender(), recorder.options(10ms));
    scheduler.onConfig({assignment("a"), assignment("b")});
    ASSERT_TRUE(recorder.waitUntil([&] { return recorder.sent.size() >= 6; }));
    scheduler.onConfig({});
    // A run a worker had already taken up may still begin; let it.
    std::this_thread::sleep_for(30ms);
    // The baseline is taken after the pause, so a run that was just starting is part of it and
    // does not look like a new one.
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
    recorder.behave = [](std::size_t index, base::StopToken token) {
        // Let the first run end at time E, with ticks at E + 200, 400, 600 and 800 ms. The second
        // run starts at 200 and ends near 700. The tick at 400 is then answered at once, the one
        // at 600 is dropped, and the fourth run waits for 800.
        if (index == 1) {
            base::sleepFor(token, 500ms);
        }
        return std::string("ok");
    };
    Scheduler scheduler(base::Scope{}, recorder.sender(), recorder.options(200ms));
    scheduler.onConfig({assignment("slow")});
    ASSERT_TRUE(recorder.waitUntil([&] { return recorder.sent.size() >= 4; }));
    std::lock_guard lock(recorder.mutex);
    const auto& runs = recorder.calls;
    // Waiting for the next tick would also take about 100 ms in this timing, so the bound
    // separates the two behaviours.
    EXPECT_LT(runs[2].start - runs[1].end, 100ms) << "the pending tick runs as soon as the slow run ends";
    // The ticks fall 200 ms apart from the end of the first run: the fourth
    // run answers the fourth tick, the ones dropped during the slow run never
    // run.
    EXPECT_GE(runs[3].start, runs[0].end + 800ms) << "the dropped ticks do not run";
    for (std::size_t i = 1; i < runs.size(); ++i) {
        EXPECT_GE(runs[i].start, runs[i - 1].end) << "runs of one task never overlap";
    }
}

TEST(Scheduler, StoppingTheAgentEndsRunsInFlightAndDropsTheirResults) {
    Recorder recorder;
    std::atomic<int> started{0};
    // "a" gives up when told to stop; "b" finishes its check regardless. A
    // check cut short by the stop (a group that pinged some of its hosts)
    // cannot tell what it did not observe, so neither result is sent.
    recorder.behave = [&](std::size_t, base::StopToken token) {
        ++started;
        recorder.changed.notify_all();
        base::waitForStop(token);
        return std::string("down");
    };
    // The test keeps this scope so that it can stop the agent while the scheduler object lives on.
    // That separates a stop from a destruction, which has a test of its own.
    base::Scope agent;
    SchedulerOptions options = recorder.options(10ms);
    // "b" is turned into a success to show that a good result is dropped after a stop just like a
    // bad one.
    options.run = [&, run = options.run](const AgentAssignmentConfig& a, base::StopToken token) {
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
    // Both runs must be over before the check for silence, since a run still in flight could not
    // have reported anyway.
    ASSERT_TRUE(recorder.waitUntil([&] {
        return std::all_of(recorder.calls.begin(), recorder.calls.end(),
                           [](const Recorder::Call& call) { return call.end != Clock::time_point{}; });
    }));
    // Five intervals in which a late message or a further run would show.
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(recorder.mutex);
    EXPECT_TRUE(recorder.sent.empty()) << "a stopped agent reports nothing its stop cut short";
    EXPECT_EQ(recorder.calls.size(), 2u) << "nothing runs after the stop";
}

TEST(Scheduler, ListsAfterTheAgentStoppedStartNothing) {
    Recorder recorder;
    base::Scope agent;
    // Cancelled before the scheduler exists, so the scheduler has to notice a stop that came
    // before it.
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
    recorder.behave = [&](std::size_t, base::StopToken token) {
        running = true;
        recorder.changed.notify_all();
        // The run returns only once it is told to stop. If the destructor did not signal that,
        // leaving the block below would hang.
        base::waitForStop(token);
        return std::string("down");
    };
    {
        // The inner block ends the scheduler while the recorder is still there to be inspected.
        Scheduler scheduler(base::Scope{}, recorder.sender(), recorder.options(10ms));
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
    // No run function is set, so the scheduler falls back to its real checks. The recorder is just
    // the sender here.
    SchedulerOptions options;
    options.minimumInterval = 20ms;
    options.unit = 1ms;
    Scheduler scheduler(base::Scope{}, recorder.sender(), std::move(options));
    auto open = assignment("open");
    open.Config["port"] = target->port();
    auto closed = assignment("closed");
    // The peer names a port on which nothing listens, so the connection is refused at once and
    // does not time out.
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
        // Twenty characters is the length of a time in whole seconds, such as
        // 1970-01-01T00:00:00Z.
        EXPECT_EQ(result.Ts.size(), 20u) << result.Ts;
    }
}

// Checks that wait on the network wait on the check engine: a thousand TCP
// checks to a host that drops every SYN are all in flight at once without a
// worker thread, and destroying the scheduler ends them all.
TEST(Scheduler, SilentTCPChecksWaitOnTheEngineNotOnPoolWorkers) {
    auto silent = testing::Peer::startPython("drop_netns.py");
    ASSERT_NE(silent, nullptr);
    constexpr std::size_t kChecks = 1000;
    std::vector<AgentAssignmentConfig> assignments;
    for (std::size_t i = 0; i < kChecks; ++i) {
        auto a = assignment("silent-" + std::to_string(i));
        a.Config = protocol::Json{{"host", silent->info()["host"]}, {"port", 22}};
        assignments.push_back(std::move(a));
    }
    Recorder recorder;
    {
        Scheduler scheduler(base::Scope{}, recorder.sender());
        scheduler.onConfig(std::move(assignments));
        for (int i = 0; i < 1000 && scheduler.runsInFlight() < kChecks; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(scheduler.runsInFlight(), kChecks);
        const auto pool = scheduler.poolStats();
        EXPECT_EQ(pool.peakThreads, 0u) << "the engine starts them; no worker wakes";
    }
    std::lock_guard lock(recorder.mutex);
    EXPECT_TRUE(recorder.sent.empty()) << "runs the destruction cut short report nothing";
}

// Debug lines on, and every line kept, for a test's lifetime.
class DebugLines {
public:
    // The capture is in place before debug lines are switched on, so the first of them is not
    // missed.
    DebugLines()
        : was_(base::debugLogEnabled()), capture_([this](std::string_view line) {
              std::lock_guard lock(mutex_);
              // Cuts the first 20 characters, so that tests can compare the rest as exact text. A
              // shorter line would make substr throw.
              lines_.emplace_back(line.substr(20));
          }) {
        base::enableDebugLog(true);
    }
    // Puts back the setting found at the start, so that later tests in the same process are not
    // affected.
    ~DebugLines() { base::enableDebugLog(was_); }
    // Returns a copy, which the caller can go through while more lines arrive.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    bool was_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
    // Declared last: the mutex and the vector exist before the first line can come in, and the
    // capture is gone before they are destroyed.
    base::LogCapture capture_;
};

// Runs whose status and error a test scripts per assignment, run by run;
// the last step repeats.
struct ScriptedRuns final : protocol::wsSender {
    struct Step {
        std::string status;
        std::string error;
    };
    // Filled before the scheduler starts. An assignment without an entry reports "ok" each time.
    // An entry needs at least one step, because the index of the last one is its size minus 1.
    std::map<std::string, std::vector<Step>> script;
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::size_t> runs;
    std::size_t sent = 0;

    SchedulerOptions options(std::chrono::nanoseconds minimum) {
        SchedulerOptions options;
        options.unit = 1ms;
        options.minimumInterval = minimum;
        options.run = [this](const AgentAssignmentConfig& a, base::StopToken) {
            CheckResultPayload result;
            result.AssignmentID = a.AssignmentID;
            result.TargetID = a.TargetID;
            result.Status = "ok";
            std::lock_guard lock(mutex);
            // Yields the number of this run, from 0, and counts it as started.
            const std::size_t run = runs[a.AssignmentID]++;
            changed.notify_all();
            if (const auto steps = script.find(a.AssignmentID); steps != script.end()) {
                // With two steps, runs 0 and 1 take their own, and run 2 takes min(2, 1) = 1, the
                // last one again.
                const Step& step = steps->second[std::min(run, steps->second.size() - 1)];
                result.Status = step.status;
                result.Error = step.error;
            }
            return result;
        };
        return options;
    }
    protocol::wsSender& sender() { return *this; }
    void Send(AgentToServerMessage) override {
        std::lock_guard lock(mutex);
        ++sent;
        changed.notify_all();
    }
    bool waitForSent(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return sent >= count; });
    }
    // A run that has started means the previous one of that assignment
    // has ended, and its line is written.
    bool waitForRuns(const std::string& id, std::size_t count) {
        std::unique_lock lock(mutex);
        // Looking up an id that has not run yet adds it with a count of 0, which is harmless as
        // the lock is held.
        return changed.wait_for(lock, 10s, [&] { return runs[id] >= count; });
    }
};

TEST(SchedulerDebugLines, OneLinePerChangeBetweenOkAndNotOk) {
    DebugLines debug;
    ScriptedRuns runs;
    runs.script["a"] = {
        {"ok", ""}, {"down", "connection refused"}, {"down", "connection refused"}, {"degraded", "slow"}, {"ok", ""}};
    runs.script["b"] = {{"down", "timeout"}};
    {
        Scheduler scheduler(base::Scope{}, runs.sender(), runs.options(5ms));
        scheduler.onConfig({assignment("a"), assignment("b")});
        ASSERT_TRUE(runs.waitForRuns("a", 7));
        ASSERT_TRUE(runs.waitForRuns("b", 3));
    }
    std::vector<std::string> aLines;
    std::vector<std::string> bLines;
    for (const auto& line : debug.lines()) {
        (line.find(" a ") != std::string::npos ? aLines : bLines).push_back(line);
    }
    EXPECT_EQ(aLines, (std::vector<std::string>{"scheduler: assignment a (tcp) is now down: connection refused\n",
                                                "scheduler: assignment a (tcp) is now ok\n"}));
    EXPECT_EQ(bLines, (std::vector<std::string>{"scheduler: assignment b (tcp) is now down: timeout\n"}))
        << "a first result that is not ok is a change";
}

TEST(SchedulerDebugLines, AnAssignmentThatLeavesTheListIsForgotten) {
    struct Case {
        const char* what;
        std::vector<std::vector<std::string>> lists;
        std::size_t downLines;
    };
    const Case cases[] = {
        {"still listed: still known to be down", {{"a"}, {"a"}}, 1},
        {"gone in between: down again is a change", {{"a"}, {"b"}, {"a"}}, 2},
    };
    for (const Case& c : cases) {
        DebugLines debug;
        ScriptedRuns runs;
        runs.script["a"] = {{"down", ""}};
        // With an hour between runs, each list yields exactly one run per assignment.
        Scheduler scheduler(base::Scope{}, runs.sender(), runs.options(1h));
        std::size_t expectedSent = 0;
        for (const auto& ids : c.lists) {
            std::vector<AgentAssignmentConfig> list;
            for (const auto& id : ids) {
                list.push_back(assignment(id));
            }
            // Adds up over the lists: for "a", then "b", then "a" the waits are for 1, 2 and 3
            // messages. Waiting here lets each list report before the next one replaces it.
            expectedSent += list.size();
            scheduler.onConfig(std::move(list));
            ASSERT_TRUE(runs.waitForSent(expectedSent)) << c.what;
        }
        const auto lines = debug.lines();
        // "b" has no script and reports "ok", so the lines counted here all come from "a".
        EXPECT_EQ(lines.size(), c.downLines) << c.what;
        for (const auto& line : lines) {
            EXPECT_EQ(line, "scheduler: assignment a (tcp) is now down\n") << c.what;
        }
    }
}

TEST(SchedulerDebugLines, NoneWhileDebugLinesAreOff) {
    std::vector<std::string> lines;
    std::mutex mutex;
    // Captures directly and not through DebugLines, which would switch the debug lines on.
    base::LogCapture capture([&](std::string_view line) {
        std::lock_guard lock(mutex);
        lines.emplace_back(line);
    });
    ScriptedRuns runs;
    runs.script["a"] = {{"down", "refused"}, {"ok", ""}};
    {
        Scheduler scheduler(base::Scope{}, runs.sender(), runs.options(5ms));
        scheduler.onConfig({assignment("a")});
        // The script goes from "down" to "ok" in its first two runs, so by the third message both
        // changes that would each earn a line are over.
        ASSERT_TRUE(runs.waitForSent(3));
    }
    std::lock_guard lock(mutex);
    EXPECT_TRUE(lines.empty());
}

} // namespace
} // namespace kestrune::agent
