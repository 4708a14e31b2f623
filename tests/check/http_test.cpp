/*
 * Runs HTTP checks against a local target and compares the outcome with exact texts. An outcome
 * has two levels: a faulty setting or a failed exchange gives an error and no result, while an
 * answer with the wrong status code still gives a result, marked "degraded". Most tests go through
 * the blocking form, with settings wrapped by the assignment helper. The tests of many checks at
 * once use the callback form, whose outcomes are gathered under a mutex while the test thread
 * waits for the last one.
 */
#include "check/http.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "check/checker.h"
#include "engine/engine.h"
#include "testing/scoped_proxy.h"
#include "testing/http_target.h"
#include "testing/websocket_test_peer.h"
#include "web/http_client.h"

namespace kestrune::check {
namespace {

using protocol::Json;
using testing::HttpTarget;

// The identifiers are fixed so that a test can find them again in the result. The settings are
// taken by value: a caller that passes a named Json keeps its own copy and can use it for a second
// check.
protocol::AgentAssignmentConfig assignment(Json config) {
    protocol::AgentAssignmentConfig a;
    a.AssignmentID = "as-1";
    a.TargetID = "tg-1";
    a.TargetType = "http";
    a.Config = std::move(config);
    return a;
}

// Handed to the check and expected back unchanged in the result's Ts; nothing here compares it
// with the clock.
constexpr const char* kTs = "2026-12-15T07:00:00Z";

// Twenty seconds is a ceiling for a check that hangs, not a wait the tests expect. The CA file
// stays empty except in the TLS test, which passes its own.
HttpCheckOptions shortOptions(std::string trustedCaFile = {}) {
    HttpCheckOptions options;
    options.timeLimit = std::chrono::seconds(20);
    options.trustedCaFile = std::move(trustedCaFile);
    return options;
}

TEST(HttpCheck, MissingUrl) {
    // Absent, empty, a number, null, and settings that are themselves null: all five give the same
    // error. A number is not turned into text, so 80 counts as no url at all.
    for (const Json& config : {Json::object(), Json{{"url", ""}}, Json{{"url", 80}}, Json{{"url", nullptr}}, Json()}) {
        auto result = checkHTTP(assignment(config), kTs, {}, shortOptions());
        ASSERT_FALSE(result) << config.dump();
        EXPECT_EQ(result.error(), "missing url");
    }
}

TEST(HttpCheck, UnsupportedScheme) {
    // No method is set, yet the error begins with "Get": the default method is named in the same
    // form as in errors from a real exchange.
    auto result = checkHTTP(assignment({{"url", "ftp://localhost/file"}}), kTs, {}, shortOptions());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), R"(Get "ftp://localhost/file": unsupported protocol scheme "ftp")");
}

// SetUp runs before each test, so every test starts a target of its own. A fatal failure in SetUp
// makes the framework skip the test body, which is why the bodies use the pointer without checking
// it.
class HttpCheckTarget : public ::testing::Test {
protected:
    void SetUp() override {
        target = HttpTarget::start();
        ASSERT_TRUE(target);
    }
    std::unique_ptr<HttpTarget> target;
};

TEST_F(HttpCheckTarget, ComparesTheFinalStatus) {
    // A fractional expectedStatus loses its fraction, so 204.9 matches 204. One given as text is
    // ignored and the default of 200 stays, so "204" against a 204 answer is degraded with "status
    // 204 != 200". An empty method behaves like one left out.
    const struct {
        const char* path;
        Json extra; // settings besides the url
        const char* status;
        int statusCode;
        // The number the check really compared with, after defaults and truncation, and not the
        // setting as written.
        std::int64_t expected;
        const char* error;
    } cases[] = {
        {"/status/200", Json::object(), "ok", 200, 200, ""},
        {"/status/500", Json::object(), "degraded", 500, 200, "status 500 != 200"},
        {"/status/404", {{"expectedStatus", 404}}, "ok", 404, 404, ""},
        {"/status/204", {{"expectedStatus", 204.9}}, "ok", 204, 204, ""},
        {"/status/204", {{"expectedStatus", "204"}}, "degraded", 204, 200, "status 204 != 200"},
        {"/redirect/302?to=/status/200", Json::object(), "ok", 200, 200, ""},
        {"/chain/9", Json::object(), "ok", 200, 200, ""},
        {"/big", Json::object(), "ok", 200, 200, ""}, // ends at the head of 100 MiB
        {"/status/200", {{"method", "HEAD"}}, "ok", 200, 200, ""},
        {"/status/200", {{"method", ""}}, "ok", 200, 200, ""},
    };
    for (const auto& c : cases) {
        Json config = c.extra;
        // The url is added here and not in the table because it depends on the target started for
        // this test.
        config["url"] = target->url(c.path);
        auto result = checkHTTP(assignment(config), kTs, {}, shortOptions());
        ASSERT_TRUE(result) << c.path << ": " << result.error();
        EXPECT_EQ(result->TargetID, "tg-1");
        EXPECT_EQ(result->AssignmentID, "as-1");
        EXPECT_EQ(result->Ts, kTs);
        EXPECT_EQ(result->Status, c.status) << c.path << " " << c.extra.dump();
        EXPECT_EQ(result->Error, c.error) << c.path;
        // The whole object is compared, so an additional key in the detail would fail the test
        // too.
        EXPECT_EQ(result->Detail, (Json{{"expected", c.expected}, {"statusCode", c.statusCode}})) << c.path;
        // A local answer can take less than a millisecond, so zero is a valid latency.
        EXPECT_GE(result->LatencyMs, 0);
    }
}

// Read once by the dispatcher, run many times: each run gives what a check
// of the assignment itself gives, and the settings map is not kept.
TEST_F(HttpCheckTarget, APreparedCheckGivesEveryRunTheOneShotOutcome) {
    const struct {
        const char* path;
        Json extra;
        const char* status;
        const char* error;
    } cases[] = {
        {"/status/200", Json::object(), "ok", ""},
        {"/status/500", Json::object(), "degraded", "status 500 != 200"},
        {"/status/404", {{"expectedStatus", 404}}, "ok", ""},
        {"/status/200", {{"method", "HEAD"}}, "ok", ""},
    };
    engine::Engine engine({1, 1});
    Dispatch dispatch;
    // Set before the checker is built from this dispatch, so that the prepared runs get the same
    // limit as the one-shot check below.
    dispatch.httpOptions = shortOptions();
    const Checker checker(engine, dispatch);
    for (const auto& c : cases) {
        Json config = c.extra;
        config["url"] = target->url(c.path);
        const auto prepared = checker.prepare(assignment(config));
        // With the settings gone after prepare, the runs below can only work from what prepare
        // read out of them.
        EXPECT_TRUE(prepared.assignment().Config.is_null());
        // The second run would show it if the first had used up or changed anything in the
        // prepared check.
        for (int run = 0; run < 2; ++run) {
            // A run hands back a plain result with no error level, unlike checkHTTP, so there is
            // nothing to assert before its fields are read.
            const auto result = checker.run(prepared);
            EXPECT_EQ(result.Status, c.status) << c.path << " run " << run;
            EXPECT_EQ(result.Error, c.error) << c.path << " run " << run;
            EXPECT_EQ(result.AssignmentID, "as-1");
        }
        const auto once = checkHTTP(assignment(config), kTs, {}, shortOptions());
        ASSERT_TRUE(once) << once.error();
        EXPECT_EQ(once->Status, c.status) << "the one-shot form: " << c.path;
    }
}

TEST_F(HttpCheckTarget, SendsTheMethodAsWrittenAndFollowsRedirectRules) {
    // A null method leaves the setting out. "get" has to reach the target in lower case. After a
    // 303 a POST goes on as GET, while a 307 keeps the POST; finalMethod is what the target sees
    // at /echo.
    const struct {
        const char* method;
        const char* path;
        const char* finalMethod;
    } cases[] = {
        {nullptr, "/echo", "GET"},
        {"get", "/echo", "get"},
        {"HEAD", "/echo", "HEAD"},
        {"POST", "/redirect/303?to=/echo", "GET"},
        {"POST", "/redirect/307?to=/echo", "POST"},
    };
    for (const auto& c : cases) {
        Json config{{"url", target->url(c.path)}};
        if (c.method != nullptr) {
            config["method"] = c.method;
        }
        auto result = checkHTTP(assignment(config), kTs, {}, shortOptions());
        ASSERT_TRUE(result) << c.path << ": " << result.error();
        EXPECT_EQ(result->Status, "ok");
        const auto log = target->requests();
        // The next line looks one entry before the last. With fewer than two entries the unsigned
        // subtraction would wrap round, so this has to be a fatal assertion.
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[log.size() - 2], (Json{c.finalMethod, "/echo"})) << (c.method ? c.method : "") << " " << c.path;
    }
}

TEST_F(HttpCheckTarget, ExchangeFailuresAreErrors) {
    // The error names the url the check started from, not the hop where it gave up. The /chain/9
    // case in the table above stays within the limit and ends "ok".
    auto loop = checkHTTP(assignment({{"url", target->url("/loop")}}), kTs, {}, shortOptions());
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error(), "Get \"" + target->url("/loop") + "\": stopped after 10 redirects");

    // The target never answers here, so the check uses up its whole limit; 300 ms keeps the test
    // short where shortOptions would take 20 seconds.
    HttpCheckOptions quick;
    quick.timeLimit = std::chrono::milliseconds(300);
    auto silent = checkHTTP(assignment({{"url", target->url("/silent")}, {"method", "POST"}}), kTs, {}, quick);
    ASSERT_FALSE(silent);
    // The method is written with one capital in errors, so POST appears as "Post".
    EXPECT_EQ(silent.error(), "Post \"" + target->url("/silent") + "\": context deadline exceeded");
}

TEST_F(HttpCheckTarget, CertificateForAnotherNameFails) {
    testing::TrustedTestCA trusted(target->caFile());
    const auto options = shortOptions(trusted.extraRootCA());
    // This request has to succeed first: it shows that the CA is accepted, so the failure below
    // comes from the name and not from an unknown issuer.
    auto good = checkHTTP(assignment({{"url", target->tlsURL("/status/200")}}), kTs, {}, options);
    ASSERT_TRUE(good) << good.error();
    EXPECT_EQ(good->Status, "ok");

    const std::string url = target->tlsURL("/status/200", "127.0.0.1");
    auto other = checkHTTP(assignment({{"url", url}}), kTs, {}, options);
    ASSERT_FALSE(other);
    // A search with rfind from position 0 can only match at the start, so this tests the prefix.
    // The cause after it is left open and only shown on failure.
    EXPECT_EQ(other.error().rfind("Get \"" + url + "\": ", 0), 0u) << other.error();
    // Rules out a timeout, which would also give an error with the right prefix.
    EXPECT_EQ(other.error().find("deadline"), std::string::npos) << other.error();
}

TEST_F(HttpCheckTarget, GoesThroughTheConfiguredProxy) {
#ifdef _WIN32
    // GTEST_SKIP returns from the test body, so what follows is still compiled on Windows but not
    // run.
    GTEST_SKIP() << "Wine ignores the per-request WINHTTP_OPTION_PROXY; real Windows is covered by the same test";
#endif
    auto proxy = testing::Peer::startPython("proxy_tinyproxy.py", {"--hosts", "target.test"});
    ASSERT_TRUE(proxy);
    // The proxy's port is known only once it has started, and the variable has to be in place
    // before the check begins.
    testing::ScopedProxyVariables set({{"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy->port())}});
    // The name resolves only inside the proxy.
    auto result = checkHTTP(assignment({{"url", target->url("/status/200", "target.test")}}), kTs, {}, shortOptions());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->Status, "ok");
    const auto log = testing::readFile(testing::hostPath(proxy->info().value("log", "")));
    // The proxy's own log must name the host, which shows the path the request took.
    EXPECT_NE(log.find("target.test"), std::string::npos) << log;
}

// Threads of this process, where the system tells (Linux).
std::optional<std::size_t> threadsOfThisProcess() {
#ifdef __linux__
    std::size_t count = 0;
    // The directory has one entry per thread, so counting the steps of the loop counts the
    // threads.
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
#else
    // An empty value tells the caller to leave out the comparison of threads; zero would look like
    // a real count.
    return std::nullopt;
#endif
}

// Many checks started at once; their outcomes, in start order, once all
// have reported.
class ChecksInFlight {
public:
    // Meant for one call per object: ended_ is not reset, and awaitAll compares it with the number
    // of slots.
    void start(int count, const protocol::AgentAssignmentConfig& a, base::StopToken stop,
               const HttpCheckOptions& options) {
        // The slots are made before the first check starts. Callbacks may then write while later
        // checks are still being started, and no resize moves the slots under them.
        outcomes_.resize(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            // The callback keeps a pointer to this object, so the object must live until every
            // check has reported; awaitAll provides for that. The index is captured by value,
            // which puts each outcome in its start position whatever order the checks end in.
            startHTTPWith(a, kTs, stop, options, [this, i](RoutineResult outcome) {
                std::lock_guard lock(mutex_);
                outcomes_[static_cast<std::size_t>(i)].emplace(std::move(outcome));
                ++ended_;
                // Notified with the lock held, so the waiter cannot see the last count, return and
                // destroy the condition variable before this call is done.
                changed_.notify_all();
            });
        }
    }
    std::size_t ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }
    std::vector<std::optional<RoutineResult>> awaitAll() {
        std::unique_lock lock(mutex_);
        // There is no time limit: a check that never reports would hang the test here. With a
        // count of zero the condition holds at once.
        changed_.wait(lock, [&] { return ended_ == outcomes_.size(); });
        return outcomes_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t ended_ = 0;
    std::vector<std::optional<RoutineResult>> outcomes_;
};

// Large enough that one thread per check would go far beyond the four extra threads the test
// allows.
constexpr int kSilentChecks = 300;

// Until the silent target holds every check's request, or a check has ended.
void awaitRequestsAtTarget(const HttpTarget& target, ChecksInFlight& checks, std::size_t before) {
    // The first condition is the way out when something fails: once a check has ended early, its
    // request may never arrive and the log might never grow by 300.
    while (checks.ended() == 0 && target.requests().size() < before + kSilentChecks) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TEST_F(HttpCheckTarget, SilentChecksInFlightHoldNoThreadAndEndAtTheirLimit) {
    // The client's own threads (a fixed few) are counted before: the checks
    // in flight may add none of their own.
    const auto prepared = web::prepareHttpClient();
    ASSERT_TRUE(prepared) << prepared.error();
    const auto threadsBefore = threadsOfThisProcess();
    const std::size_t requestsBefore = target->requests().size();
    HttpCheckOptions options;
    // Has to leave time for all the requests to arrive and for the threads to be counted before
    // the first check runs out.
    options.timeLimit = std::chrono::seconds(4);
    const std::string url = target->url("/silent");
    ChecksInFlight checks;
    checks.start(kSilentChecks, assignment({{"url", url}}), {}, options);
    awaitRequestsAtTarget(*target, checks, requestsBefore);
    const auto threadsDuring = threadsOfThisProcess();
    // Where threads cannot be counted, the test still verifies how each check ends.
    if (threadsBefore && threadsDuring) {
        // A few more of the test's.
        EXPECT_LE(*threadsDuring, *threadsBefore + 4) << kSilentChecks << " checks in flight";
        RecordProperty("threads_with_checks_in_flight", std::to_string(*threadsDuring));
    }
    for (const auto& outcome : checks.awaitAll()) {
        // Two levels again: the optional says that the slot was filled, and the value inside it is
        // the check's outcome, here expected to be an error.
        ASSERT_TRUE(outcome.has_value());
        ASSERT_FALSE(*outcome);
        EXPECT_EQ(outcome->error(), "Get \"" + url + "\": context deadline exceeded");
    }
}

TEST_F(HttpCheckTarget, StopEndsEveryCheckInFlight) {
    const std::size_t requestsBefore = target->requests().size();
    HttpCheckOptions options;
    options.timeLimit = std::chrono::seconds(120); // only the stop ends them
    const std::string url = target->url("/silent");
    base::StopSource stop;
    ChecksInFlight checks;
    checks.start(kSilentChecks, assignment({{"url", url}, {"method", "HEAD"}}), stop.get_token(), options);
    awaitRequestsAtTarget(*target, checks, requestsBefore);
    // Requested only after the wait above, so that the stop meets requests already held by the
    // target and not just checks about to start.
    stop.request_stop();
    for (const auto& outcome : checks.awaitAll()) {
        ASSERT_TRUE(outcome.has_value());
        ASSERT_FALSE(*outcome);
        // "context canceled" tells a stop from a limit, which would read "context deadline
        // exceeded".
        EXPECT_EQ(outcome->error(), "Head \"" + url + "\": context canceled");
    }
}

} // namespace
} // namespace kestrune::check
