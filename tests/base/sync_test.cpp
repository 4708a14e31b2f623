#include "base/sync.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kestrune::base {
namespace {

using namespace std::chrono_literals;

TEST(Scope, CancellingParentCancelsDescendantsButNotParent) {
    Scope root;
    Scope child = root.child();
    Scope grandChild = child.child();
    Scope sibling = root.child();

    child.cancel();
    EXPECT_TRUE(child.cancelled());
    EXPECT_TRUE(grandChild.cancelled());
    EXPECT_FALSE(root.cancelled());
    EXPECT_FALSE(sibling.cancelled());

    root.cancel();
    EXPECT_TRUE(sibling.cancelled());
    EXPECT_TRUE(root.child().cancelled()) << "a child of a cancelled scope starts cancelled";
}

TEST(Scope, ChildrenOutlivingParentHandleStayLinked) {
    Scope child;
    {
        Scope root;
        child = root.child();
        root.cancel();
    }
    EXPECT_TRUE(child.cancelled());
}

TEST(Sleep, EndsEarlyWhenStoppedAndReportsWhetherTimePassed) {
    Signal stop;
    EXPECT_TRUE(sleepFor(stop.token(), 1ms));

    std::jthread stopper([&] {
        std::this_thread::sleep_for(20ms);
        stop.fire();
    });
    const auto start = Clock::now();
    EXPECT_FALSE(sleepFor(stop.token(), 60s));
    EXPECT_LT(Clock::now() - start, 30s);
    EXPECT_FALSE(sleepFor(stop.token(), 60s)) << "an already fired signal ends the wait at once";
}

TEST(AnyStop, StopsWhenAnyTokenStops) {
    Signal a;
    Scope b;
    AnyStop any{a.token(), b.token()};
    EXPECT_FALSE(any.token().stop_requested());
    b.cancel();
    EXPECT_TRUE(any.token().stop_requested());
}

TEST(BoundedQueue, PushNeverBlocksAndRefusesWhenFull) {
    BoundedQueue<int> queue(2);
    EXPECT_TRUE(queue.tryPush(1));
    EXPECT_TRUE(queue.tryPush(2));
    EXPECT_FALSE(queue.tryPush(3));
    EXPECT_EQ(queue.tryPop(), 1);
    EXPECT_TRUE(queue.tryPush(4));
    EXPECT_EQ(queue.tryPop(), 2);
    EXPECT_EQ(queue.tryPop(), 4);
    EXPECT_EQ(queue.tryPop(), std::nullopt);
}

TEST(BoundedQueue, KeepsOrderWhenItGrowsWhileWrappedAround) {
    BoundedQueue<std::string> queue(100);
    int pushed = 0;
    int popped = 0;
    // Pops lag pushes, so the items wrap around the storage before each growth.
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(queue.tryPush("item " + std::to_string(pushed++)));
        }
        ASSERT_EQ(queue.tryPop(), "item " + std::to_string(popped++));
    }
    for (auto& item : queue.popBatch(base::StopSource().get_token(), 0s, 1)) {
        EXPECT_EQ(item, "item " + std::to_string(popped++));
    }
    EXPECT_EQ(popped, pushed);
    EXPECT_EQ(queue.size(), 0u);
}

TEST(BoundedQueue, AGatheringConsumerTakesABatchLargerThanTheCapacity) {
    BoundedQueue<int> queue(2);
    Signal stop;
    ASSERT_TRUE(queue.tryPush(0));
    ASSERT_TRUE(queue.tryPush(1));
    EXPECT_FALSE(queue.tryPush(99)) << "nobody gathers: the capacity holds";
    // Producers find room as soon as the consumer gathers a batch of six,
    // and that batch comes whole, long before the gathering time runs out.
    std::jthread producer([&] {
        for (int i = 2; i < 6; ++i) {
            while (!queue.tryPush(i)) {
                std::this_thread::yield(); // until the consumer gathers
            }
        }
    });
    const auto started = Clock::now();
    EXPECT_EQ(queue.popBatch(stop.token(), 20s, 6), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_LT(Clock::now() - started, 10s);
    producer.join();
    // Once the batch is taken, the capacity holds again.
    ASSERT_TRUE(queue.tryPush(6));
    ASSERT_TRUE(queue.tryPush(7));
    EXPECT_FALSE(queue.tryPush(8));
}

TEST(BoundedQueue, PopWaitsForItemOrStop) {
    BoundedQueue<int> queue(4);
    Signal stop;
    std::jthread producer([&] {
        std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(queue.tryPush(7));
    });
    EXPECT_EQ(queue.pop(stop.token()), 7);

    std::jthread stopper([&] {
        std::this_thread::sleep_for(10ms);
        stop.fire();
    });
    EXPECT_EQ(queue.pop(stop.token()), std::nullopt);
}

TEST(BoundedQueue, ManyProducersLoseNothingBelowCapacity) {
    BoundedQueue<int> queue(1000);
    std::vector<std::jthread> producers;
    for (int p = 0; p < 8; ++p) {
        producers.emplace_back([&queue, p] {
            for (int i = 0; i < 100; ++i) {
                EXPECT_TRUE(queue.tryPush(p * 100 + i));
            }
        });
    }
    producers.clear();
    EXPECT_EQ(queue.size(), 800u);
}

TEST(BoundedQueue, APushWithALimitOfItsOwnIsBoundByCountAndWeight) {
    BoundedQueue<std::string> queue(2);
    const QueueLimit wide{5, 10};
    struct Step {
        std::string item;
        std::size_t weight;
        QueueLimit limit;
        bool taken;
    };
    const std::vector<Step> steps{
        {"a", 4, wide, true},           {"b", 4, wide, true}, {"c", 2, wide, true}, // exactly the weight limit
        {"d", 1, wide, false},                                                      // one more unit of weight
        {"e", 0, wide, true},                                                       // weightless items still count
        {"f", 0, QueueLimit{2}, false},                                             // a limit of two: four are queued
        {"g", 0, wide, true},                                                       // the fifth item
        {"h", 0, wide, false},                                                      // a sixth is one too many
    };
    for (const auto& step : steps) {
        EXPECT_EQ(queue.tryPush(step.item, step.weight, step.limit), step.taken) << step.item;
    }
    EXPECT_EQ(queue.size(), 5u);
    EXPECT_EQ(queue.weight(), 10u);
    EXPECT_FALSE(queue.tryPush("plain")) << "the capacity holds for a push without a limit";

    // Taking items gives their weight back.
    EXPECT_EQ(queue.tryPop(), "a");
    EXPECT_EQ(queue.weight(), 6u);
    EXPECT_TRUE(queue.tryPush("i", 4, wide));
    EXPECT_EQ(queue.popBatch(Signal().token(), 0s, 1), (std::vector<std::string>{"b", "c", "e", "g", "i"}));
    EXPECT_EQ(queue.weight(), 0u);

    // An empty queue takes one item however heavy; the next must fit beside it.
    EXPECT_TRUE(queue.tryPush("huge", 100, wide));
    EXPECT_FALSE(queue.tryPush("tiny", 1, wide));
    EXPECT_EQ(queue.tryPop(), "huge");
    EXPECT_TRUE(queue.tryPush("tiny", 1, wide));
}

TEST(BoundedQueue, PopBatchGathersThenTakesEverythingInOrder) {
    BoundedQueue<int> queue(8);
    Signal stop;
    // Enough queued already: no gathering wait.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(queue.tryPush(i));
    }
    EXPECT_EQ(queue.popBatch(stop.token(), 10s, 3), (std::vector<int>{0, 1, 2}));

    // One item, then more during the gathering time: all come together, and
    // the batch is complete as soon as it reaches the size asked for.
    ASSERT_TRUE(queue.tryPush(10));
    std::jthread producer([&] {
        std::this_thread::sleep_for(10ms);
        for (int i = 11; i < 14; ++i) {
            EXPECT_TRUE(queue.tryPush(i));
        }
    });
    const auto started = Clock::now();
    EXPECT_EQ(queue.popBatch(stop.token(), 10s, 4), (std::vector<int>{10, 11, 12, 13}));
    EXPECT_LT(Clock::now() - started, 5s) << "a full batch ends the gathering";
    producer.join();

    // A short gathering time ends with what there is.
    ASSERT_TRUE(queue.tryPush(20));
    EXPECT_EQ(queue.popBatch(stop.token(), 5ms, 4), (std::vector<int>{20}));

    // A stop ends the wait and leaves queued items where they are.
    ASSERT_TRUE(queue.tryPush(30));
    std::jthread stopper([&] {
        std::this_thread::sleep_for(10ms);
        stop.fire();
    });
    EXPECT_TRUE(queue.popBatch(stop.token(), 10s, 4).empty());
    EXPECT_EQ(queue.tryPop(), 30);
    EXPECT_TRUE(queue.popBatch(stop.token(), 0ms, 1).empty()) << "stopped before anything arrives";
}

TEST(Ticker, DropsMissedTicksKeepingAtMostOnePending) {
    const auto period = 20ms;
    Ticker ticker(period);
    Signal stop;
    ASSERT_TRUE(ticker.wait(stop.token()));
    // Busy for several periods: exactly one tick is pending afterwards.
    std::this_thread::sleep_for(period * 5);
    const auto beforePending = Clock::now();
    ASSERT_TRUE(ticker.wait(stop.token()));
    EXPECT_LT(Clock::now() - beforePending, period) << "the pending tick is delivered at once";
    const auto beforeNext = Clock::now();
    ASSERT_TRUE(ticker.wait(stop.token()));
    EXPECT_GT(Clock::now() - beforeNext, 1ms) << "missed ticks were dropped, not queued";
}

TEST(Ticker, WaitEndsWhenStopped) {
    Ticker ticker(1h);
    Signal stop;
    stop.fire();
    EXPECT_FALSE(ticker.wait(stop.token()));
}

} // namespace
} // namespace kestrune::base
