#include "os/process.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include "base/utf.h"
#endif

namespace kestrune::os {
namespace {

using namespace std::chrono_literals;

// This test program itself, run as a child: the disabled tests below are
// never run by the suite, only by the tests that start them.
std::string selfPath() {
#ifdef _WIN32
    wchar_t buffer[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    return base::fromWide(std::wstring_view(buffer, length));
#else
    return "/proc/self/exe";
#endif
}

std::vector<std::string> childTest(const std::string& name) {
    return {"--gtest_also_run_disabled_tests", "--gtest_filter=ProcessChild.DISABLED_" + name};
}

TEST(ProcessChild, DISABLED_Hang) { std::this_thread::sleep_for(10min); }

// Writes until the pipe breaks or the child is killed.
TEST(ProcessChild, DISABLED_Flood) {
    const std::string block(64 * 1024, 'x');
    while (std::fwrite(block.data(), 1, block.size(), stdout) == block.size() && std::fflush(stdout) == 0) {
    }
}

TEST(ChildEnvironment, SecretsAndProxiesStayWithTheAgent) {
    struct Case {
        const char* name;
        bool passed;
    } cases[] = {
        {"AGENT_TOKEN", false}, {"agent_token", false}, {"BACKEND_WS_URL", false}, {"AGENT_SNMP_COMMUNITY", false},
        {"https_proxy", false}, {"HTTP_PROXY", false},  {"all_proxy", false},      {"AGENT_IP_ECHO_URLS", true},
        {"PATH", true},         {"AGENT_TOKENS", true}, {"SystemRoot", true},      {"", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(passedToChildren(c.name), c.passed) << c.name;
    }
}

TEST(SystemToolPath, RefusesAnythingButAPlainName) {
    for (const char* name : {"", ".", "..", "../arp", "sub/arp", "C:arp", "a\\arp"}) {
        EXPECT_FALSE(systemToolPath(name).ok()) << name;
    }
    const auto missing = systemToolPath("kestrune-no-such-tool");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "kestrune-no-such-tool: not installed");
}

TEST(SystemToolPath, FindsArpInTheSystemDirectory) {
    const auto path = systemToolPath("arp");
    ASSERT_TRUE(path.ok()) << path.error();
#ifdef _WIN32
    EXPECT_NE(path->find(":\\"), std::string::npos) << *path;
    const std::string tail = "\\system32\\arp.exe";
    ASSERT_GT(path->size(), tail.size());
    EXPECT_EQ(path->substr(path->size() - tail.size()), tail) << *path;
#else
    EXPECT_EQ(path->front(), '/');
    EXPECT_EQ(path->substr(path->size() - 4), "/arp");
#endif
}

TEST(RunProcess, RefusesAPathThatIsNotAbsolute) {
    for (const char* program : {"arp", "./arp", "bin/arp", ""}) {
        const auto result = runProcess(program, {"-a"});
        ASSERT_FALSE(result.ok()) << program;
        EXPECT_NE(result.error().find("not an absolute path"), std::string::npos) << result.error();
    }
}

TEST(RunProcess, AMissingProgramFails) {
#ifdef _WIN32
    const std::string missing = "C:\\windows\\system32\\kestrune-missing.exe";
#else
    const std::string missing = "/usr/sbin/kestrune-missing";
#endif
    const auto result = runProcess(missing, {});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().rfind("run " + missing + ": ", 0), 0u) << result.error();
}

TEST(RunProcess, AHangingProgramIsKilledAtItsLimit) {
    ProcessOptions options;
    options.timeout = 300ms;
    const auto result = runProcess(selfPath(), childTest("Hang"), options);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().find("killed after the time limit of 300 ms"), std::string::npos) << result.error();
}

TEST(RunProcess, AStopEndsTheRun) {
    base::StopSource stop;
    ProcessOptions options;
    options.timeout = 10min;
    options.stop = stop.get_token();
    std::jthread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    const auto result = runProcess(selfPath(), childTest("Hang"), options);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().find(": stopped"), std::string::npos) << result.error();

    options.timeout = 10s;
    const auto already = runProcess(selfPath(), childTest("Hang"), options);
    ASSERT_FALSE(already.ok()) << "a run asked after the stop does not start";
}

TEST(RunProcess, DefaultLimitIsThirtySeconds) {
    EXPECT_EQ(ProcessOptions{}.timeout, 30s);
    EXPECT_EQ(kCommandTimeout, 30s);
}

TEST(RunProcess, AProgramThatWritesPastTheOutputLimitIsKilled) {
    ProcessOptions options;
    options.outputLimit = 100 * 1024;
    // Left to run, the child would write for ever: only the kill ends the run.
    options.timeout = 10min;
    const auto result = runProcess(selfPath(), childTest("Flood"), options);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), selfPath() + ": killed after writing more than the output limit of 102400 bytes");
}

TEST(RunProcess, DefaultOutputLimitIsFourMebibytes) {
    EXPECT_EQ(ProcessOptions{}.outputLimit, std::size_t{4} * 1024 * 1024);
}

} // namespace
} // namespace kestrune::os
