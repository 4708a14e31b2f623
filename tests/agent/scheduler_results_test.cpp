// What the scheduler hands the outbox for the checks the dispatcher runs:
// each result is written from its assignment's encoded prefix, and the text
// queued is byte for byte what the one-result message encodes to.

#include "agent/scheduler.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/codec.h"
#include "protocol/result_encoding.h"
#include "session/outbox.h"
#include "testing/http_target.h"
#include "testing/peer.h"

namespace kestrune::agent {
namespace {

using namespace std::chrono_literals;
using protocol::AgentAssignmentConfig;
using protocol::CheckResultPayload;
using protocol::Json;

// Passes every result on to a real outbox and keeps a copy of it, in the
// order the outbox queued them.
struct Tap final : protocol::wsSender {
    session::Outbox outbox{session::OutboxLimits{.idleMessages = 4096}};
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<CheckResultPayload> results;
    std::vector<std::string> prefixes;
    std::size_t perRunMessages = 0;
    std::map<std::string, std::size_t> countById;

    void Send(protocol::AgentToServerMessage message) override {
        std::lock_guard lock(mutex);
        ++perRunMessages;
        outbox.Send(std::move(message));
    }
    void SendResult(const protocol::EncodedResultPrefix& prefix, CheckResultPayload result) override {
        {
            std::lock_guard lock(mutex);
            results.push_back(result);
            prefixes.push_back(prefix.text());
            ++countById[result.AssignmentID];
            outbox.SendResult(prefix, std::move(result));
        }
        changed.notify_all();
    }
    bool waitForEach(const std::vector<AgentAssignmentConfig>& assignments, std::size_t runs) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] {
            for (const auto& a : assignments) {
                if (countById[a.AssignmentID] < runs) {
                    return false;
                }
            }
            return true;
        });
    }
};

AgentAssignmentConfig assignment(std::string id, std::string type, Json config) {
    AgentAssignmentConfig a;
    a.AssignmentID = std::move(id);
    a.TargetID = "target \"" + a.AssignmentID + "\"";
    a.TargetType = std::move(type);
    a.Config = std::move(config);
    return a;
}

TEST(SchedulerResults, EachIsTheBytesOfItsOwnResultsMessage) {
    auto tcp = testing::Peer::startPython("tcp_target.py");
    ASSERT_NE(tcp, nullptr);
    // An agent-wide community, for the SNMP assignment that names none.
    auto snmpd = testing::Peer::startPython("snmpd_peer.py", {"--community", "kestrune-ro"});
    ASSERT_NE(snmpd, nullptr);
    auto http = testing::HttpTarget::start();
    ASSERT_NE(http, nullptr);
    const Json oids = {".1.3.6.1.2.1.1.1.0", ".1.3.6.1.2.1.1.99.0"};
    const std::vector<AgentAssignmentConfig> assignments = {
        assignment("tcp-open", "tcp", {{"host", "127.0.0.1"}, {"port", tcp->port()}}),
        assignment("tcp-closed", "tcp", {{"host", "127.0.0.1"}, {"port", tcp->info()["closed"].get<int>()}}),
        assignment("tcp-unset", "tcp", {{"host", "127.0.0.1"}}),
        assignment("snmp", "snmp", {{"port", snmpd->port()}, {"timeoutMs", 3000}, {"oids", oids}}),
        assignment("http-200", "http", {{"url", http->url("/status/200")}}),
        assignment("http-404", "http", {{"url", http->url("/status/404")}}),
        assignment("group", "group", Json::object()),
    };

    Tap tap;
    SchedulerOptions options;
    options.unit = 1ms;
    options.minimumInterval = 20ms;
    options.snmpCommunity = "kestrune-ro";
    auto scheduler = std::make_unique<Scheduler>(base::Scope{}, tap, std::move(options));
    scheduler->onConfig(assignments);
    ASSERT_TRUE(tap.waitForEach(assignments, 2));
    scheduler.reset(); // nothing is sent after this

    const auto queued = tap.outbox.takeQueued();
    ASSERT_EQ(queued.size(), tap.results.size());
    EXPECT_EQ(tap.perRunMessages, 0u) << "every result of a prepared check goes from its prefix";
    std::map<std::string, const AgentAssignmentConfig*> byId;
    for (const auto& a : assignments) {
        byId[a.AssignmentID] = &a;
    }
    std::map<std::string, std::string> statusById;
    for (std::size_t i = 0; i < queued.size(); ++i) {
        const auto& result = tap.results[i];
        SCOPED_TRACE(result.AssignmentID);
        ASSERT_TRUE(byId.contains(result.AssignmentID));
        const auto& a = *byId[result.AssignmentID];
        EXPECT_EQ(result.TargetID, a.TargetID);
        EXPECT_EQ(tap.prefixes[i], protocol::EncodedResultPrefix(a.TargetID, a.AssignmentID).text());
        const auto expected = protocol::encodeMessage(protocol::ResultsMessage({result}));
        ASSERT_TRUE(expected.ok()) << expected.error();
        EXPECT_EQ(queued[i], *expected);
        statusById[result.AssignmentID] = result.Status + " " + result.Error;
    }
    // The runs were real: each kind reached its peer and read what it got.
    EXPECT_EQ(statusById["tcp-open"], "ok ");
    EXPECT_EQ(statusById["tcp-unset"], "down missing host/port");
    EXPECT_EQ(statusById["snmp"], "ok ");
    EXPECT_EQ(statusById["http-200"], "ok ");
    EXPECT_EQ(statusById["http-404"], "degraded status 404 != 200");
    EXPECT_EQ(statusById["tcp-closed"].rfind("down ", 0), 0u) << statusById["tcp-closed"];
    EXPECT_EQ(statusById["group"], "down group targets are not checked");
}

} // namespace
} // namespace kestrune::agent
