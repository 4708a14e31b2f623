// What status prints for each state the agent can be in, as text and JSON,
// with its exit status.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/status_report.h"

namespace kestrune::service {
namespace {

const std::string kConnected =
    R"j({"connected":true,"url":"wss://backend.example/agent/ws","since":"2027-01-03T10:00:00Z","last_error":"",)j"
    R"j("last_error_at":null,"assignments":12,"results_sent":340,"results_dropped":2,)j"
    R"j("last_sweep":"2027-01-03T10:01:30Z","last_inventory":"2027-01-03T10:00:05Z",)j"
    R"j("started":"2027-01-03T09:59:58Z","version":"1.4.0"})j";
const std::string kRefused =
    R"j({"connected":false,"url":"wss://backend.example/agent/ws","since":null,)j"
    R"j("last_error":"ws: connect error: dial: websocket: bad handshake (401 Unauthorized)",)j"
    R"j("last_error_at":"2027-01-03T10:02:00Z","assignments":0,"results_sent":0,"results_dropped":0,)j"
    R"j("last_sweep":null,"last_inventory":null,"started":"2027-01-03T10:01:59Z","version":"1.4.0"})j";

TEST(StatusReport, TextAndExitStatusForEachState) {
    const ServiceState running{true, true, "running", 4242, "/usr/local/bin/kestrune-agent"};
    const ServiceState absent{};
    struct Case {
        const char* name;
        ServiceState service;
        std::optional<unsigned long> process;
        StatusReading channel;
        int exitCode;
        std::string text;
    } cases[] = {
        {"connected",
         running,
         4242,
         {StatusAnswer::answered, kConnected, ""},
         0,
         "service KestruneAgent: installed (/usr/local/bin/kestrune-agent), running\n"
         "agent: running, process 4242\n"
         "session: connected to wss://backend.example/agent/ws since 2027-01-03T10:00:00Z\n"
         "assignments: 12 running\n"
         "results: 340 sent, 2 dropped since 2027-01-03T09:59:58Z\n"
         "last sweep: 2027-01-03T10:01:30Z\n"
         "last inventory: 2027-01-03T10:00:05Z\n"
         "version: 1.4.0\n"},
        {"refused",
         running,
         4242,
         {StatusAnswer::answered, kRefused, ""},
         1,
         "service KestruneAgent: installed (/usr/local/bin/kestrune-agent), running\n"
         "agent: running, process 4242\n"
         "session: not connected to wss://backend.example/agent/ws; last error at 2027-01-03T10:02:00Z: "
         "ws: connect error: dial: websocket: bad handshake (401 Unauthorized)\n"
         "assignments: 0 running\n"
         "results: 0 sent, 0 dropped since 2027-01-03T10:01:59Z\n"
         "last sweep: never\n"
         "last inventory: never\n"
         "version: 1.4.0\n"},
        {"not an administrator",
         absent,
         0,
         {StatusAnswer::refused, "", "only root may read the agent's status"},
         1,
         "service KestruneAgent: not installed\n"
         "agent: running\n"
         "session: unknown (only root may read the agent's status)\n"},
        {"an answer that is no report",
         absent,
         77,
         {StatusAnswer::answered, "garbage", ""},
         1,
         "service KestruneAgent: not installed\n"
         "agent: running, process 77\n"
         "session: unknown (the agent's report does not parse)\n"},
        {"stopped",
         ServiceState{true, false, "stopped", 0, ""},
         std::nullopt,
         {StatusAnswer::notServing, "", "connect: Connection refused"},
         3,
         "service KestruneAgent: installed, stopped\n"
         "agent: not running\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const StatusFacts facts{"KestruneAgent", c.service, c.process, c.channel};
        const StatusOutput text = statusText(facts);
        EXPECT_EQ(text.text, c.text);
        EXPECT_EQ(text.exitCode, c.exitCode);

        const StatusOutput json = statusJson(facts);
        EXPECT_EQ(json.exitCode, c.exitCode);
        ASSERT_EQ(json.text.back(), '\n');
        const auto object = nlohmann::json::parse(json.text);
        EXPECT_EQ(object["service"], "KestruneAgent");
        EXPECT_EQ(object["installed"], c.service.installed);
        EXPECT_EQ(object["running"], c.exitCode != 3);
        if (c.channel.answer == StatusAnswer::answered && c.channel.report != "garbage") {
            EXPECT_EQ(object["agent"], nlohmann::json::parse(c.channel.report));
        } else {
            EXPECT_TRUE(object["agent"].is_null());
        }
    }
}

} // namespace
} // namespace kestrune::service
