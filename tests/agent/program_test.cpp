#include "agent/program.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/check_in_flight.h"
#include "testing/websocket_test_peer.h"
#include "testing/http_target.h"
#include "testing/peer.h"

namespace kestrune::agent {
namespace {

using namespace std::chrono_literals;

ProgramOptions quickOptions() {
    ProgramOptions options;
    options.client.seams.buildHello = [] {
        protocol::AgentToServerMessage hello;
        hello.Type = "hello";
        return hello;
    };
    options.client.backoff.base = 50ms;
    options.client.backoff.min = 50ms;
    scan::ScanConfig scan = scan::DefaultScanConfig();
    scan.FirstDelayMs = 3600000; // no sweep: this test is about checks
    options.scan = scan;
    return options;
}

// A stop while a check waits on a silent server: run returns, the scheduler
// is drained before the session client goes, and nothing touches freed
// memory on the way down (the sanitizer builds watch).
TEST(Program, StopsWithACheckInFlightAndTearsDownInOrder) {
    auto backend = testing::WsBackend::start();
    ASSERT_TRUE(backend);
    auto target = testing::HttpTarget::start();
    ASSERT_TRUE(target);
    Settings settings;
    settings.wsURL = backend->url();
    settings.token = "token";
    program agent(settings, quickOptions());
    base::Status ran = base::Error{"not run"};
    std::thread running([&] { ran = agent.run(); });
    ASSERT_TRUE(backend->waitForCount("message", 1, 30s)) << "no hello";
    ASSERT_TRUE(testing::startASilentHttpCheck(*backend, *target));

    agent.Stop();
    EXPECT_TRUE(agent.awaitStopped(10s)) << "run must end soon after a stop";
    running.join();
    EXPECT_TRUE(ran) << (ran ? "" : ran.error());
    ASSERT_TRUE(backend->waitForCount("closed", 1));
    EXPECT_EQ(backend->events("closed").front().value("code", 0), 1001) << "a stop says goodbye";
}

// The settings reach the parts that use them: an SNMP assignment without a
// community of its own asks with the agent's setting.
TEST(Program, AnSnmpCheckWithoutACommunityUsesTheSetting) {
    auto backend = testing::WsBackend::start();
    ASSERT_TRUE(backend);
    auto snmpd = testing::Peer::startPython("snmpd_peer.py", {"--community", "kestrune-ro"});
    ASSERT_TRUE(snmpd);
    Settings settings;
    settings.wsURL = backend->url();
    settings.token = "token";
    settings.snmpCommunity = "kestrune-ro";
    program agent(settings, quickOptions());
    base::Status ran = base::Error{"not run"};
    std::thread running([&] { ran = agent.run(); });
    ASSERT_TRUE(backend->waitForCount("message", 1, 30s)) << "no hello";
    const nlohmann::json assignment = {
        {"assignmentId", "snmp-1"},
        {"targetId", "t"},
        {"intervalSec", 60},
        {"targetType", "snmp"},
        {"config", {{"port", snmpd->port()}, {"timeoutMs", 3000}, {"oids", {".1.3.6.1.2.1.1.1.0"}}}}};
    backend->command({{"send", nlohmann::json{{"type", "config"}, {"assignments", {assignment}}}.dump()}});
    const bool reported = backend->waitFor(
        "message",
        [](const auto& list) {
            for (const auto& m : list) {
                if (m.value("data", "").find("\"snmp-1\"") != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        30s);
    agent.Stop();
    EXPECT_TRUE(agent.awaitStopped(10s));
    running.join();
    ASSERT_TRUE(reported) << "no result";
    for (const auto& message : backend->messages()) {
        const auto json = nlohmann::json::parse(message, nullptr, false);
        if (json.value("type", "") == "results") {
            const auto& result = json["results"][0];
            EXPECT_EQ(result.value("status", ""), "ok") << message;
            EXPECT_EQ(result["detail"]["snmp"].value(".1.3.6.1.2.1.1.1.0", ""),
                      snmpd->info()["sysDescr"].get<std::string>());
        }
    }
}

} // namespace
} // namespace kestrune::agent
