/*
 * Runs the SNMP check end to end over the network, against a real snmpd and against a scripted
 * agent that logs the requests it receives. A settings map is wrapped into an assignment, started
 * on an engine and waited for; runCheck verifies the fields common to all results and hands the
 * payload on. From there a test reads the values with snmpDetail, or confirms a failure with
 * expectDown and compares the error text. Tests that care about the request itself read the
 * agent's log after the check has finished.
 */
#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "check/checker.h"
#include "check/routines.h"
#include "check/snmp_client.h"
#include "engine/engine.h"
#include "testing/paths.h"
#include "testing/peer.h"
#include "testing/scoped_env.h"

namespace kestrune::check {
namespace {

using protocol::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// One retry means two attempts, and each waits the full timeoutMs. A test with a timeout of 300
// therefore expects at least 600 ms to pass before this error.
constexpr const char* kTimeoutError = "snmp get: request timeout (after 1 retries)";
// Ends in a dot so that an arc can be appended directly: kEnterprise + "11" is
// .1.3.6.1.4.1.99999.1.11.
const std::string kEnterprise = ".1.3.6.1.4.1.99999.1.";

// The two ids are fixed because runCheck compares them with the ids in the result; change them in
// both places.
protocol::AgentAssignmentConfig snmpAssignment(Json config) {
    protocol::AgentAssignmentConfig a;
    a.AssignmentID = "assignment-1";
    a.TargetID = "target-1";
    a.IntervalSec = 30;
    a.TargetType = "snmp";
    a.Config = std::move(config);
    return a;
}

// Handed to the check as its timestamp and expected back unchanged in the result.
constexpr const char* kTs = "2026-12-15T07:00:00Z";

// `community` is the agent's setting for assignments that name none.
RoutineResult checkSNMP(const protocol::AgentAssignmentConfig& a, const std::string& ts, base::StopToken stop = {},
                        const std::string& community = kDefaultSnmpCommunity) {
    // The engine belongs to this one call. startSNMP reports through a callback, and awaitRoutine
    // turns that into a return value, so the callers can be written as plain sequential code.
    engine::Engine engine({1, 1});
    return awaitRoutine([&](RoutineDone done) { startSNMP(a, ts, stop, engine, std::move(done), community); });
}

// For checks that are expected to produce a payload, whether ok or down. A check that ends in an
// error instead, such as one with no OIDs, has to go through checkSNMP directly. LatencyMs is
// expected to be 0 even when the agent answered.
protocol::CheckResultPayload runCheck(const Json& config, base::StopToken stop = {},
                                      const std::string& community = kDefaultSnmpCommunity) {
    auto result = checkSNMP(snmpAssignment(config), kTs, stop, community);
    EXPECT_TRUE(result.ok()) << result.error();
    // EXPECT_TRUE records the failure but does not stop the function, and ASSERT cannot be used
    // where a value is returned. Leaving here keeps the code below from dereferencing a failed
    // result.
    if (!result.ok()) {
        return {};
    }
    EXPECT_EQ(result->TargetID, "target-1");
    EXPECT_EQ(result->AssignmentID, "assignment-1");
    EXPECT_EQ(result->Ts, kTs);
    EXPECT_EQ(result->LatencyMs, 0);
    return std::move(*result);
}

// A down result carries its reason in Error alone; Detail stays null rather than becoming an empty
// object.
void expectDown(const protocol::CheckResultPayload& result) {
    EXPECT_EQ(result.Status, "down");
    EXPECT_TRUE(result.Detail.is_null()) << result.Detail.dump();
}

Json snmpDetail(const protocol::CheckResultPayload& result) {
    EXPECT_EQ(result.Status, "ok") << result.Error;
    EXPECT_EQ(result.Error, "");
    // The key is tested first because operator[] on a const object must not be given an absent
    // key. Without an "snmp" entry the caller gets null, which compares unequal to any expected
    // map.
    return result.Detail.is_object() && result.Detail.contains("snmp") ? result.Detail["snmp"] : Json();
}

// The requests the scripted agent received, oldest first.
std::vector<Json> requestsSeen(const testing::Peer& peer) {
    std::vector<Json> seen;
    // The agent publishes its log path in its info, and hostPath turns that into a path this
    // process can open. The log holds one JSON document per line.
    std::istringstream lines(testing::readFile(testing::hostPath(peer.info().value("log", ""))));
    std::string line;
    while (std::getline(lines, line)) {
        // Json::parse throws on empty text, so blank lines are left out.
        if (!line.empty()) {
            seen.push_back(Json::parse(line));
        }
    }
    return seen;
}

// The cast rounds down to whole milliseconds. The steady clock keeps the lower bounds in the
// timeout tests independent of changes to the system time.
long long elapsedMs(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// --- against snmpd --------------------------------------------------------

TEST(SnmpCheckSnmpd, ReadsTextTicksAndNilForMissingObjects) {
    auto snmpd = testing::Peer::startPython("snmpd_peer.py");
    ASSERT_TRUE(snmpd);
    const auto result =
        runCheck({{"host", "127.0.0.1"},
                  {"port", snmpd->port()},
                  {"community", "public"},
                  {"timeoutMs", 3000},
                  {"oids", {".1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.3.0", ".1.3.6.1.2.1.1.99.0", ".1.3.6.1.2.1.1.1.1"}}});
    const Json values = snmpDetail(result);
    ASSERT_TRUE(values.is_object()) << result.Detail.dump();
    // One entry for each configured OID: the two objects that do not exist are reported as "<nil>"
    // rather than left out.
    EXPECT_EQ(values.size(), 4u);
    EXPECT_EQ(values.value(".1.3.6.1.2.1.1.1.0", ""), snmpd->info()["sysDescr"].get<std::string>());
    // Written without its leading dot, the key keeps the configured text.
    const std::string ticks = values.value("1.3.6.1.2.1.1.3.0", "missing");
    // The uptime differs from run to run, so only its form is checked. The fallback "missing"
    // fails the match as well.
    EXPECT_TRUE(std::regex_match(ticks, std::regex("[0-9]+"))) << ticks;
    EXPECT_EQ(values.value(".1.3.6.1.2.1.1.99.0", ""), "<nil>"); // noSuchObject
    EXPECT_EQ(values.value(".1.3.6.1.2.1.1.1.1", ""), "<nil>");  // noSuchInstance
}

TEST(SnmpCheckSnmpd, WrongCommunityTimesOutAfterBothAttempts) {
    auto snmpd = testing::Peer::startPython("snmpd_peer.py");
    ASSERT_TRUE(snmpd);
    const auto started = Clock::now();
    const auto result = runCheck({{"port", snmpd->port()},
                                  {"community", "not-the-community"},
                                  {"timeoutMs", 300},
                                  {"oids", {"1.3.6.1.2.1.1.1.0"}}});
    expectDown(result);
    EXPECT_EQ(result.Error, kTimeoutError);
    // Two attempts of 300 ms each. An agent does not answer a wrong community, so it looks the
    // same as an unreachable one.
    EXPECT_GE(elapsedMs(started), 600);
}

TEST(SnmpCheckSnmpd, DefaultCommunityComesFromTheSetting) {
    auto snmpd = testing::Peer::startPython("snmpd_peer.py", {"--community", "kestrune-ro"});
    ASSERT_TRUE(snmpd);
    // A braced list with one string makes a JSON array here, not a string; the check reads "oids"
    // only from an array.
    const Json oids = {".1.3.6.1.2.1.1.1.0"};
    // An absent community, an empty one and one that is not a string all fall back to the agent's
    // setting.
    for (const Json& config : {Json{{"port", snmpd->port()}, {"timeoutMs", 3000}, {"oids", oids}},
                               Json{{"port", snmpd->port()}, {"community", ""}, {"timeoutMs", 3000}, {"oids", oids}},
                               Json{{"port", snmpd->port()}, {"community", 5}, {"timeoutMs", 3000}, {"oids", oids}}}) {
        const auto values = snmpDetail(runCheck(config, {}, "kestrune-ro"));
        EXPECT_EQ(values.value(".1.3.6.1.2.1.1.1.0", ""), snmpd->info()["sysDescr"].get<std::string>())
            << config.dump();
    }
    // The routine the dispatcher is given carries the setting too.
    engine::Engine engine({1, 1});
    // snmpWithCommunity returns a routine with the community already bound, so the call passes
    // none. This covers the dispatcher's way in, which the checkSNMP helper goes around.
    const auto dispatched = awaitRoutine([&](RoutineDone done) {
        snmpWithCommunity("kestrune-ro")(snmpAssignment({{"port", snmpd->port()}, {"timeoutMs", 3000}, {"oids", oids}}),
                                         kTs, {}, engine, std::move(done));
    });
    ASSERT_TRUE(dispatched.ok()) << dispatched.error();
    EXPECT_EQ(dispatched->Status, "ok") << dispatched->Error;
    // No community is passed to runCheck, so the built-in default applies and this agent stays
    // silent. The short timeout limits the wait to about 400 ms over both attempts.
    const auto result = runCheck({{"port", snmpd->port()}, {"timeoutMs", 200}, {"oids", oids}});
    expectDown(result);
    EXPECT_EQ(result.Error, kTimeoutError); // "public" is not this agent's community
}

// A check prepared once by the dispatcher runs on its typed settings every
// time, with the dispatcher's community for an assignment that names none.
TEST(SnmpCheckSnmpd, APreparedCheckRunsOnItsSettingsEveryTime) {
    auto snmpd = testing::Peer::startPython("snmpd_peer.py", {"--community", "kestrune-ro"});
    ASSERT_TRUE(snmpd);
    const Json oids = {".1.3.6.1.2.1.1.1.0", ".1.3.6.1.2.1.1.5.0"};
    engine::Engine engine({1, 1});
    Dispatch dispatch;
    dispatch.snmpCommunity = "kestrune-ro";
    const Checker checker(engine, dispatch);
    const auto prepared =
        checker.prepare(snmpAssignment({{"port", snmpd->port()}, {"timeoutMs", 3000}, {"oids", oids}}));
    EXPECT_TRUE(prepared.assignment().Config.is_null()) << "the settings map is not kept";
    // The second round shows that a run does not use up the prepared settings.
    for (int run = 0; run < 2; ++run) {
        const auto result = checker.run(prepared);
        EXPECT_EQ(result.Status, "ok") << result.Error;
        EXPECT_EQ(result.AssignmentID, "assignment-1");
        const auto values = snmpDetail(result);
        EXPECT_EQ(values.value(".1.3.6.1.2.1.1.1.0", ""), snmpd->info()["sysDescr"].get<std::string>());
        EXPECT_TRUE(values.contains(".1.3.6.1.2.1.1.5.0")) << values.dump();
    }
}

// --- against the scripted agent -------------------------------------------

class SnmpCheckScripted : public ::testing::Test {
protected:
    // Each test gets an agent of its own, so the request counts taken from the log cover that test
    // alone. A fatal failure here makes gtest skip the test body, which is why the tests use
    // agent_ without checking it.
    void SetUp() override {
        agent_ = testing::Peer::startPython("snmp_scripted.py");
        ASSERT_TRUE(agent_);
    }

    // The community string doubles as the name of the script the agent follows, so one running
    // agent can play a different part for each request.
    Json config(const std::string& script, Json oids, std::int64_t timeoutMs = 3000) const {
        return {{"host", "127.0.0.1"},
                {"port", agent_->port()},
                {"community", script},
                {"timeoutMs", timeoutMs},
                {"oids", std::move(oids)}};
    }

    std::unique_ptr<testing::Peer> agent_;
};

TEST_F(SnmpCheckScripted, ValueTypesSnmpdDoesNotSend) {
    // Each arc below kEnterprise and the text its value must become. The numbers are printed with
    // the fewest digits that identify them in their own width: the float at arc 1 is "0.1", not
    // the longer expansion it would have as a double. Arcs 11 and 12 hold the plain strings used
    // by the tests below.
    const std::pair<std::string, std::string> expected[] = {
        {"1", "0.1"},                  // Opaque float
        {"2", "1e-05"},                // Opaque double, exponent form below 1e-4
        {"3", "1.234567e+06"},         // Opaque double, exponent form from 1e6
        {"4", "18446744073709551615"}, // Counter64
        {"5", "4294967295"},           // Uinteger32
        {"6", "192.0.2.1"},            // IpAddress, 4 bytes
        {"7", "2001:db8::1"},          // IpAddress, 16 bytes
        {"8", "<nil>"},                // IpAddress, 0 bytes
        {"9", ".1.3.6.1.4.1.8072.3.2.10"},
        {"10", "-42"},
        {"13", "[1 2 3]"}, // Opaque, other content
        {"14", "<nil>"},   // endOfMibView
    };
    Json oids = Json::array();
    for (const auto& [arc, text] : expected) {
        oids.push_back(kEnterprise + arc);
    }
    const auto values = snmpDetail(runCheck(config("values", oids)));
    ASSERT_EQ(values.size(), std::size(expected)) << values.dump();
    for (const auto& [arc, text] : expected) {
        EXPECT_EQ(values.value(kEnterprise + arc, "missing"), text) << arc;
    }
}

TEST_F(SnmpCheckScripted, AnswersThatDoNotMatchTheRequestOneToOne) {
    const std::string first = kEnterprise + "11";
    const std::string second = kEnterprise + "12";
    struct Case {
        const char* script;
        Json oids;
        // Keyed by the configured OID text. In the "positions" case three OIDs give only two
        // entries: positions 0 and 2 share a key, which ends up with "value 2", and position 1
        // gives "value 1".
        Json values;
    };
    const Case cases[] = {
        // Request id 0 is taken as an answer.
        {"id0", {first}, {{first, "first"}}},
        // Answers for other ids (one of them the next attempt's) come first and are skipped.
        {"stray", {first, second}, {{first, "first"}, {second, "second"}}},
        {"fewer", {first, second}, {{first, "first"}}},
        {"more", {first}, {{first, "first"}}},
        // The same OID twice: the later position's value is kept.
        {"positions",
         {"1.3.6.1.2.1.1.5.0", ".1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.5.0"},
         {{"1.3.6.1.2.1.1.5.0", "value 2"}, {".1.3.6.1.2.1.1.1.0", "value 1"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(snmpDetail(runCheck(config(c.script, c.oids))), c.values) << c.script;
    }
}

// The entries 42 and null are not text and are dropped before the request is built, so four
// configured entries become two OIDs on the wire.
TEST_F(SnmpCheckScripted, RequestOnTheWire) {
    const auto values =
        snmpDetail(runCheck(config("values", {"1.3.6.1.2.1.1.5.0", 42, ".1.3.6.1.2.1.1.3.0", nullptr})));
    EXPECT_EQ(values, Json({{"1.3.6.1.2.1.1.5.0", "<nil>"}, {".1.3.6.1.2.1.1.3.0", "<nil>"}}));
    const auto seen = requestsSeen(*agent_);
    ASSERT_EQ(seen.size(), 1u);
    const Json& request = seen[0];
    // The wire value 1 stands for SNMPv2c; SNMPv1 is sent as 0.
    EXPECT_EQ(request["version"], 1);
    EXPECT_EQ(request["community"], "values");
    EXPECT_EQ(request["pduTag"], 0xA0);
    EXPECT_EQ(request["errorStatus"], 0);
    EXPECT_EQ(request["errorIndex"], 0);
    EXPECT_EQ(request["nullValues"], true);
    // Both OIDs are logged with a leading dot, although the first was configured without one. The
    // result above keeps the configured spelling.
    EXPECT_EQ(request["oids"], Json({".1.3.6.1.2.1.1.5.0", ".1.3.6.1.2.1.1.3.0"}));
    // The id stays within the non-negative half of a signed 32-bit integer.
    EXPECT_GE(request["requestId"].get<std::int64_t>(), 0);
    EXPECT_LE(request["requestId"].get<std::int64_t>(), 2147483647);
}

TEST_F(SnmpCheckScripted, RetryCarriesTheNextIdAndAnEarlierIdStillCounts) {
    // The agent ignores the first attempt and answers the second under the first one's id.
    const std::string first = kEnterprise + "11";
    EXPECT_EQ(snmpDetail(runCheck(config("second", {first}, 300))), Json({{first, "first"}}));
    const auto seen = requestsSeen(*agent_);
    ASSERT_EQ(seen.size(), 2u);
    // The mask wraps the id inside 31 bits: after 2147483647 comes 0, not a negative number. The
    // sum is taken in 64 bits, so it cannot overflow before it is masked.
    EXPECT_EQ(seen[1]["requestId"].get<std::int64_t>(), (seen[0]["requestId"].get<std::int64_t>() + 1) & 0x7FFFFFFF);
}

TEST_F(SnmpCheckScripted, SilentAgentTimesOutAfterTwoAttempts) {
    const auto started = Clock::now();
    const auto result = runCheck(config("silent", {".1.3.6.1.2.1.1.1.0"}, 250));
    expectDown(result);
    EXPECT_EQ(result.Error, kTimeoutError);
    EXPECT_GE(elapsedMs(started), 500);
    const auto seen = requestsSeen(*agent_);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1]["requestId"].get<std::int64_t>(), (seen[0]["requestId"].get<std::int64_t>() + 1) & 0x7FFFFFFF);
}

TEST_F(SnmpCheckScripted, ZeroOrNegativeTimeoutTimesOutAtOnce) {
    // 0.9 truncates to 0 and so counts as no time at all. -9e18 still fits int64 as milliseconds,
    // but would overflow if it were converted to a finer unit.
    for (const Json& timeout : {Json(0), Json(-5), Json(0.9), Json(-9e18)}) {
        auto settings = config("values", {".1.3.6.1.2.1.1.1.0"});
        // Replaced after the map is built because config() takes only an integer timeout, and two
        // of these are fractional or floating-point numbers.
        settings["timeoutMs"] = timeout;
        const auto result = runCheck(settings);
        expectDown(result);
        EXPECT_EQ(result.Error, kTimeoutError) << timeout.dump();
    }
}

TEST_F(SnmpCheckScripted, RefusedRequestsSendNothing) {
    Json sixtyOne = Json::array();
    for (int i = 1; i <= 61; ++i) {
        sixtyOne.push_back("1.3.6.1.2.1.1." + std::to_string(i) + ".0");
    }
    const auto tooMany = runCheck(config("values", sixtyOne));
    expectDown(tooMany);
    EXPECT_EQ(tooMany.Error, "snmp get: 61 OIDs in one request, more than the limit of 60");

    // One bad OID refuses the whole request, even next to a good one, and the error quotes the
    // offending text. Json{""} is a list holding one empty string, not an empty list, so it gets
    // past the "no oids" case.
    const std::pair<Json, std::string> malformed[] = {
        {Json{""}, "snmp get: invalid OID \"\": empty"},
        {Json{".1.3.6.1.2.1.1.1.0", "1.3.6.x"}, "snmp get: invalid OID \"1.3.6.x\": bad sub-identifier \"x\""},
    };
    for (const auto& [oids, error] : malformed) {
        const auto result = runCheck(config("values", oids));
        expectDown(result);
        EXPECT_EQ(result.Error, error);
    }

    // Sixty go out in one request. Loopback keeps the order, so had any of the
    // refused requests been sent, the agent would have logged it first.
    sixtyOne.erase(sixtyOne.end() - 1);
    EXPECT_EQ(snmpDetail(runCheck(config("values", sixtyOne))).size(), 60u);
    const auto seen = requestsSeen(*agent_);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["oids"].size(), 60u);
}

TEST_F(SnmpCheckScripted, UndecodableAnswerFailsTheRequest) {
    const auto result = runCheck(config("garbage", {".1.3.6.1.2.1.1.1.0"}, 300));
    expectDown(result);
    EXPECT_THAT(result.Error, StartsWith("snmp get: decode response: "));
    // An undecodable answer does not end the check at the first attempt: the request is sent
    // again, and the decode error is reported once that fails too.
    EXPECT_EQ(requestsSeen(*agent_).size(), 2u);
}

// Ports outside the range wrap instead of being refused. With port 161, 161 + 65536 = 65697 and
// 161 - 131072 = -130911 both have 161 as their low 16 bits.
TEST_F(SnmpCheckScripted, PortKeepsOnlyItsLow16Bits) {
    const std::int64_t port = agent_->port();
    for (const std::int64_t configured : {port + 65536, port + 3 * 65536, port - 2 * 65536}) {
        auto settings = config("values", {kEnterprise + "11"});
        settings["port"] = configured;
        EXPECT_EQ(snmpDetail(runCheck(settings)), Json({{kEnterprise + "11", "first"}})) << configured;
    }
}

TEST_F(SnmpCheckScripted, AgentGoneIsAGetFailure) {
    // Built before the agent is stopped, because config() asks the running agent for its port.
    const Json settings = config("values", {".1.3.6.1.2.1.1.1.0"}, 300);
    agent_->stop();
    // Linux reports the closed port (connection refused); some stacks stay silent.
    const auto result = runCheck(settings);
    expectDown(result);
    EXPECT_THAT(result.Error, StartsWith("snmp get: "));
}

TEST_F(SnmpCheckScripted, StopEndsTheWait) {
    base::StopSource stop;
    // Declared after the stop source, so the thread is joined before the source it refers to is
    // destroyed.
    std::jthread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.request_stop();
    });
    // The timeout is ten minutes per attempt, so within any reasonable test time only the stop can
    // end this wait. The error differs from the timeout text.
    const auto result = runCheck(config("silent", {".1.3.6.1.2.1.1.1.0"}, 600000), stop.get_token());
    expectDown(result);
    EXPECT_EQ(result.Error, "snmp get: request cancelled");
}

TEST(SnmpCheckScriptedIpv6, HostMayBeAnIpv6Address) {
    auto agent = testing::Peer::startPython("snmp_scripted.py", {"--ipv6"});
    ASSERT_TRUE(agent);
    // The address is given bare, without the brackets a URL would need.
    const auto values = snmpDetail(
        runCheck({{"host", "::1"}, {"port", agent->port()}, {"timeoutMs", 3000}, {"oids", {kEnterprise + "6"}}}));
    EXPECT_EQ(values, Json({{kEnterprise + "6", "192.0.2.1"}}));
}

// Without host, port and community the request goes to 127.0.0.1:161 with
// the default community. Binding port 161 takes root, which the test runs have.
TEST(SnmpCheckDefaults, RequestGoesToLocalhost161WithTheDefaultCommunity) {
    auto agent = testing::Peer::startPython("snmp_scripted.py", {"--port", "161"});
    ASSERT_TRUE(agent);
    // The community is a setting read at start: the environment of the
    // running process has no say.
    testing::ScopedEnv later("AGENT_SNMP_COMMUNITY", "from-the-environment");
    // 65697 is 161 in 16 bits. An empty setting is "public" too.
    for (const Json& config :
         {Json{{"oids", {kEnterprise + "11"}}}, Json{{"host", ""}, {"port", 65697}, {"oids", {kEnterprise + "11"}}}}) {
        EXPECT_EQ(snmpDetail(runCheck(config)), Json({{kEnterprise + "11", "first"}})) << config.dump();
    }
    EXPECT_EQ(snmpDetail(runCheck(Json{{"oids", {kEnterprise + "11"}}}, {}, "")),
              Json({{kEnterprise + "11", "first"}}));
    const auto seen = requestsSeen(*agent);
    // Two requests from the loop and one from the run with the empty setting.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0]["community"], "public");
    EXPECT_EQ(seen[2]["community"], "public");
}

// A list without a single text entry leaves nothing to ask for. That is an error of the routine,
// not a down result, so these cases call checkSNMP rather than runCheck. They include a single OID
// given as plain text instead of a list, and a key in the wrong case.
TEST(SnmpCheck, NoOidsIsAnError) {
    for (const Json& config :
         {Json::object(), Json(nullptr), Json{{"oids", Json::array()}}, Json{{"oids", ".1.3.6.1.2.1.1.1.0"}},
          Json{{"oids", {1, true, nullptr, Json::array()}}}, Json{{"OIDS", {".1.3.6.1.2.1.1.1.0"}}}}) {
        const auto result = checkSNMP(snmpAssignment(config), kTs);
        ASSERT_FALSE(result.ok()) << config.dump();
        EXPECT_EQ(result.error(), "no oids");
    }
}

// Names under .invalid are reserved and do not resolve. The prefix "snmp connect" tells this
// failure apart from those of the request itself, which start with "snmp get".
TEST(SnmpCheck, UnresolvableHostIsAConnectFailure) {
    const auto result = runCheck({{"host", "nosuch.invalid"}, {"timeoutMs", 2000}, {"oids", {".1.3.6.1.2.1.1.1.0"}}});
    expectDown(result);
    EXPECT_THAT(result.Error, StartsWith("snmp connect: error establishing connection to host: "));
    EXPECT_THAT(result.Error, HasSubstr("nosuch.invalid"));
}

} // namespace
} // namespace kestrune::check
