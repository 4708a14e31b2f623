#include "check/checker.h"

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "protocol/timestamp.h"

namespace kestrune::check {
namespace {

using namespace std::chrono_literals;
using protocol::AgentAssignmentConfig;
using protocol::Json;

// The default settings are an empty object, not null. The two identifiers are fixed so that a test
// can find them in the result.
AgentAssignmentConfig assignment(std::string kind, Json config = Json::object()) {
    AgentAssignmentConfig a;
    a.AssignmentID = "as-1";
    a.TargetID = "tg-1";
    a.IntervalSec = 30;
    a.TargetType = std::move(kind);
    a.Config = std::move(config);
    return a;
}

protocol::CheckResultPayload runWith(const AgentAssignmentConfig& a, base::StopToken stop, const Dispatch& dispatch) {
    engine::Engine engine({1, 1});
    return Checker(engine, dispatch).run(a, std::move(stop));
}

protocol::CheckResultPayload runReal(const AgentAssignmentConfig& a) {
    engine::Engine engine({1, 1});
    return Checker(engine).run(a);
}

// Every routine fails the test when called.
Dispatch untouchable() {
    Dispatch dispatch;
    auto forbidden = [](const AgentAssignmentConfig& a, const std::string&, base::StopToken) -> RoutineResult {
        // ADD_FAILURE records the failure but goes on, so an error is returned to let the run end
        // and the caller's checks follow.
        ADD_FAILURE() << "no routine may run for kind '" << a.TargetType << "'";
        return base::Error{"called"};
    };
    dispatch.icmp = dispatch.icmpGroup = Dispatch::blocking(forbidden);
    dispatch.tcp = dispatch.snmp = Dispatch::blocking(forbidden);
    dispatch.http = Dispatch::blocking(forbidden);
    return dispatch;
}

TEST(Checker, KindsWithoutRoutineAreDownWithoutRunningAnything) {
    // Kinds match exactly: upper case or a trailing space makes an unknown one, and the message
    // repeats the text as it came. The empty kind leaves nothing after the colon.
    struct Case {
        const char* kind;
        const char* error;
    } cases[] = {
        {"group", "group targets are not checked"},
        {"HTTP", "unknown type: HTTP"},
        {"Tcp", "unknown type: Tcp"},
        {"", "unknown type: "},
        {"icmp ", "unknown type: icmp "},
    };
    const Dispatch dispatch = untouchable();
    for (const auto& c : cases) {
        const auto result = runWith(assignment(c.kind), {}, dispatch);
        EXPECT_EQ(result.Status, "down") << c.kind;
        EXPECT_EQ(result.Error, c.error);
        EXPECT_EQ(result.LatencyMs, 0);
        EXPECT_TRUE(result.Detail.is_null());
        EXPECT_EQ(result.TargetID, "tg-1");
        EXPECT_EQ(result.AssignmentID, "as-1");
        // The time is stamped even when no routine ran.
        EXPECT_FALSE(result.Ts.empty());
    }
}

TEST(Checker, SelectsTheRoutineByExactKindAndPassesItsRecordThrough) {
    Dispatch dispatch = untouchable();
    std::string called;
    // called is captured by reference to report back, name by value because the parameter is gone
    // once the inner lambda is returned.
    auto routine = [&](std::string name) {
        return [&called, name](const AgentAssignmentConfig& a, const std::string& ts, base::StopToken) {
            called = name;
            auto result = resultFor(a, ts);
            // These values differ from a result that the Checker makes up itself (down, 0, no
            // detail), so finding them shows that the routine's record came through.
            result.Status = "degraded";
            result.LatencyMs = 7;
            result.Error = "status 500 != 200";
            result.Detail = Json{{"from", name}};
            return RoutineResult(std::move(result));
        };
    };
    dispatch.http = Dispatch::blocking(routine("http"));
    dispatch.tcp = Dispatch::blocking(routine("tcp"));
    dispatch.icmp = Dispatch::blocking(routine("icmp"));
    dispatch.icmpGroup = Dispatch::blocking(routine("icmp_group"));
    dispatch.snmp = Dispatch::blocking(routine("snmp"));
    for (const char* kind : {"http", "tcp", "icmp", "icmp_group", "snmp"}) {
        const auto result = runWith(assignment(kind), {}, dispatch);
        EXPECT_EQ(called, kind);
        EXPECT_EQ(result.Status, "degraded");
        EXPECT_EQ(result.LatencyMs, 7);
        EXPECT_EQ(result.Error, "status 500 != 200");
        // The extra parentheses keep the macro from splitting the braces at the comma.
        EXPECT_EQ(result.Detail, (Json{{"from", kind}}));
    }
}

TEST(Checker, RoutineErrorBecomesABareDownResult) {
    Dispatch dispatch = untouchable();
    dispatch.tcp =
        Dispatch::blocking([](const AgentAssignmentConfig&, const std::string&, base::StopToken) -> RoutineResult {
            return base::Error{"dial tcp 10.0.0.5:22: connect: connection refused"};
        });
    dispatch.snmp = [](const AgentAssignmentConfig&, const std::string&, base::StopToken, engine::Engine&,
                       RoutineDone) { throw std::runtime_error("boom"); };
    auto result = runWith(assignment("tcp"), {}, dispatch);
    EXPECT_EQ(result.Status, "down");
    EXPECT_EQ(result.Error, "dial tcp 10.0.0.5:22: connect: connection refused");
    EXPECT_EQ(result.LatencyMs, 0);
    EXPECT_TRUE(result.Detail.is_null());

    result = runWith(assignment("snmp"), {}, dispatch);
    EXPECT_EQ(result.Status, "down") << "a throwing routine still yields a result";
    EXPECT_EQ(result.Error, "check failed: boom");
}

TEST(Checker, SettingsBeyondTheAgentsLimitsAreDownNamingTheLimit) {
    // One byte past the limit of 4096, as 1025 hosts are one past 1024. The table also holds
    // values right at a limit, which must still pass: 60001 ms is refused, 60000 ms runs.
    const std::string longText(4097, 'a');
    const Json manyHosts = Json(std::vector<std::string>(1025, "127.0.0.1"));
    struct Case {
        const char* kind;
        Json config;
        std::string error; // empty: within the limits, the routine runs
    } cases[] = {
        {"tcp", {{"host", longText}, {"port", 80}}, "host is longer than 4096 bytes"},
        {"tcp", {{"host", std::string(4096, 'a')}, {"port", 80}}, ""},
        {"http", {{"url", "http://" + longText}}, "url is longer than 4096 bytes"},
        {"snmp", {{"community", longText}, {"oids", {"1.3"}}}, "community is longer than 4096 bytes"},
        {"snmp", {{"timeoutMs", 60001}, {"oids", {"1.3"}}}, "timeoutMs: more than 60000 ms"},
        {"snmp", {{"timeoutMs", 60000}, {"oids", {"1.3"}}}, ""},
        {"icmp_group", {{"hosts", manyHosts}}, "hosts: more than 1024 hosts"},
        {"icmp_group", {{"hosts", {"127.0.0.1", longText}}}, "hosts: a host is longer than 4096 bytes"},
        {"icmp_group", {{"hosts", Json(std::vector<std::string>(1024, "127.0.0.1"))}}, ""},
    };
    for (const auto& c : cases) {
        // ran tells a refusal before the routine from a failure inside it.
        bool ran = false;
        Dispatch dispatch = untouchable();
        auto routine = [&](const AgentAssignmentConfig& a, const std::string& ts, base::StopToken) -> RoutineResult {
            ran = true;
            auto result = resultFor(a, ts);
            result.Status = "ok";
            return result;
        };
        dispatch.icmpGroup = Dispatch::blocking(routine);
        dispatch.tcp = dispatch.snmp = Dispatch::blocking(routine);
        dispatch.http = Dispatch::blocking(routine);
        const auto result = runWith(assignment(c.kind, c.config), {}, dispatch);
        if (c.error.empty()) {
            EXPECT_TRUE(ran) << c.kind << " " << c.config.dump().substr(0, 60);
            EXPECT_EQ(result.Status, "ok");
        } else {
            EXPECT_FALSE(ran) << c.error;
            EXPECT_EQ(result.Status, "down");
            EXPECT_EQ(result.Error, c.error);
        }
    }
}

TEST(Checker, TimeStampIsTakenWhenTheRunStarts) {
    // The clock moves 30 s during the check; the result keeps the start.
    auto clock = std::chrono::system_clock::time_point(std::chrono::seconds(1797322727));
    Dispatch dispatch = untouchable();
    dispatch.now = [&] { return clock; };
    std::string seen;
    dispatch.http = Dispatch::blocking([&](const AgentAssignmentConfig& a, const std::string& ts, base::StopToken) {
        seen = ts;
        clock += 30s;
        auto result = resultFor(a, protocol::formatTimestamp(clock));
        result.Status = "ok";
        result.Ts = ts;
        return RoutineResult(std::move(result));
    });
    const auto result = runWith(assignment("http"), {}, dispatch);
    EXPECT_EQ(result.Ts, "2026-12-15T08:18:47Z");
    EXPECT_EQ(seen, result.Ts);

    dispatch.http =
        Dispatch::blocking([&](const AgentAssignmentConfig&, const std::string&, base::StopToken) -> RoutineResult {
            clock += 30s;
            return base::Error{"context deadline exceeded"};
        });
    EXPECT_EQ(runWith(assignment("http"), {}, dispatch).Ts, "2026-12-15T08:19:17Z") << "down results too";
}

TEST(Checker, RealRoutinesAnswerConfigurationFaultsWithoutNetwork) {
    // A value of the wrong type counts as missing: the number 5 is no url, and the text "443" is
    // no port.
    struct Case {
        const char* kind;
        Json config;
        const char* error;
    } cases[] = {
        {"http", Json::object(), "missing url"},
        {"http", Json{{"url", ""}}, "missing url"},
        {"http", Json{{"url", 5}}, "missing url"},
        {"tcp", Json{{"host", "127.0.0.1"}, {"port", "443"}}, "missing host/port"},
        {"tcp", Json{{"host", "127.0.0.1"}}, "missing host/port"},
        {"tcp", Json{{"port", 443}}, "missing host/port"},
    };
    for (const auto& c : cases) {
        const auto result = runReal(assignment(c.kind, c.config));
        EXPECT_EQ(result.Status, "down") << c.config.dump();
        EXPECT_EQ(result.Error, c.error) << c.config.dump();
        EXPECT_TRUE(result.Detail.is_null());
    }
    // Json() is null, unlike the empty object that assignment() gives by default.
    EXPECT_EQ(runReal(assignment("tcp", Json())).Error, "missing host/port") << "no settings map at all";
}

// What the settings fail is found once, when the check is prepared, and told
// by each of its runs, stamped with that run's own start, as a check of the
// assignment itself tells it. The kinds whose routine reads the settings keep
// them; the others do not.
TEST(Checker, APreparedCheckTellsItsRefusalAtEveryRun) {
    struct Case {
        const char* kind;
        Json config;
        const char* error;
        bool keepsSettings;
    } cases[] = {
        {"group", Json{{"host", "x"}}, "group targets are not checked", false},
        {"Tcp", Json::object(), "unknown type: Tcp", false},
        {"http", {{"url", "http://" + std::string(4097, 'a')}}, "url is longer than 4096 bytes", false},
        {"tcp", Json{{"host", "127.0.0.1"}}, "missing host/port", false},
        {"http", Json::object(), "missing url", false},
        {"icmp", Json{{"host", ""}}, "missing host", true},
        {"snmp", Json{{"oids", Json::array()}}, "no oids", false},
    };
    auto clock = std::chrono::system_clock::time_point(std::chrono::seconds(1797322727));
    engine::Engine engine({1, 1});
    Dispatch dispatch;
    dispatch.now = [&] { return clock; };
    const Checker checker(engine, dispatch);
    for (const auto& c : cases) {
        const auto a = assignment(c.kind, c.config);
        const PreparedCheck prepared = checker.prepare(a);
        EXPECT_EQ(prepared.assignment().Config.is_null(), !c.keepsSettings) << c.kind << " " << c.config.dump();
        for (int run = 0; run < 2; ++run) {
            clock += 30s;
            const auto result = checker.run(prepared);
            const auto once = checker.run(a);
            EXPECT_EQ(result.Status, "down");
            EXPECT_EQ(result.Error, c.error) << c.kind << " " << c.config.dump();
            EXPECT_EQ(once.Error, c.error) << "the one-shot form: " << c.kind;
            EXPECT_EQ(result.Ts, protocol::formatTimestamp(clock));
            EXPECT_EQ(result.AssignmentID, "as-1");
            EXPECT_EQ(result.TargetID, "tg-1");
        }
    }
}

} // namespace
} // namespace kestrune::check
