// The inventory: reused while recent, reported once per request, a flood of requests coalesced.

#include "session/inventory.h"

#include <condition_variable>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session_harness.h"

namespace kestrune::session {
namespace {

using namespace harness;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::WsBackend;

// Within the reuse window every caller gets the inventory collected first;
// with no window each collects afresh. Reports go to the outbox.
TEST(Inventory, ARecentInventoryIsReusedAndReportsGoToTheOutbox) {
    struct Case {
        Ms reuse;
        int collections;
    };
    for (const Case c : {Case{1h, 1}, Case{0ms, 4}}) {
        SCOPED_TRACE(std::to_string(c.reuse.count()) + " ms");
        int collected = 0;
        auto outbox = std::make_shared<Outbox>();
        Inventory inventory(
            [&] {
                protocol::SystemReport report;
                report.ProtocolVer = "n" + std::to_string(++collected);
                return report;
            },
            c.reuse, outbox);
        EXPECT_EQ(inventory.current().ProtocolVer, "n1");
        (void)inventory.current();
        ASSERT_TRUE(inventory.owe());
        EXPECT_FALSE(inventory.owe()) << "a second request waits for the first report's thread";
        EXPECT_FALSE(inventory.owe()) << "two owed at most";
        inventory.reportOwed();
        EXPECT_EQ(collected, c.collections);
        EXPECT_EQ(outbox->size(), 2u);
        EXPECT_TRUE(inventory.owe()) << "once the reports are out, the next request starts a thread again";
        inventory.abandonOwed();
    }
}

// A flood of inventory requests: one inventory at a time, and the requests
// that come while one is pending share its report.
TEST(ClientSession, InventoryRequestsRunOneAtATimeAndABacklogIsBounded) {
    auto backend = WsBackend::start();
    ASSERT_TRUE(backend);
    Logs logs;
    std::mutex mu;
    std::condition_variable changed;
    bool released = false;
    int running = 0;
    int mostAtOnce = 0;
    int collected = 0;
    ClientOptions options = quickOptions();
    options.inventoryReuse = 0ms;
    options.collectReport = [&] {
        std::unique_lock lock(mu);
        mostAtOnce = std::max(mostAtOnce, ++running);
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        --running;
        ++collected;
        return protocol::SystemReport{};
    };
    auto client = NewClient(backend->url(), "t", nullptr, options);
    Running session(*client);
    ASSERT_TRUE(backend->waitForCount("message", 1));
    for (int i = 0; i < 10; ++i) {
        backend->command({{"send", R"({"type":"system_info_request"})"}});
    }
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return running == 1; }));
    }
    std::this_thread::sleep_for(300ms); // the requests reach the read task
    {
        std::lock_guard lock(mu);
        released = true;
    }
    changed.notify_all();
    ASSERT_TRUE(backend->waitForCount("message", 3));
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(mu);
    EXPECT_EQ(backend->messages().size(), 3u) << "the hello, the report in flight and the pending one";
    EXPECT_EQ(collected, 2);
    EXPECT_EQ(mostAtOnce, 1);
}

TEST(ClientSession, EachSystemInfoRequestGivesOneReport) {
    auto backend = WsBackend::start();
    ASSERT_TRUE(backend);
    auto client = NewClient(backend->url(), "t", nullptr, quickOptions());
    Running running(*client);
    ASSERT_TRUE(backend->waitForCount("message", 1));
    backend->command({{"send", R"({"type":"system_info_request","requestId":"r1"})"}});
    backend->command({{"send", R"({"type":"system_info_request","requestId":"r2"})"}});
    ASSERT_TRUE(backend->waitForCount("message", 3, 120s));
    std::this_thread::sleep_for(300ms);
    const auto messages = backend->messages();
    ASSERT_EQ(messages.size(), 3u);
    for (int i = 1; i < 3; ++i) {
        const Json report = Json::parse(messages[i]);
        EXPECT_EQ(report.value("type", ""), "system_info_report");
        EXPECT_EQ(report["systemReport"].value("protocolVer", "x"), "");
        EXPECT_FALSE(report["systemReport"].contains("externalIp"));
        EXPECT_FALSE(report["systemReport"].contains("localIpv4s"));
    }
}
} // namespace
} // namespace kestrune::session
