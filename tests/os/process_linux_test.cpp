#include "os/process.h"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/scoped_env.h"

#include "testing/paths.h"

namespace kestrune::os {
namespace {

using namespace std::chrono_literals;

// A process that has gone, or is only waiting to be reaped by someone else.
bool processGone(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// SIGKILL is delivered asynchronously: a killed process may still show in
// /proc for a moment after kill() returned.
bool processEnds(const std::string& pid) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        if (processGone(pid)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(RunProcessLinux, CapturesStandardOutputOnly) {
    const auto result = runProcess("/bin/sh", {"-c", "echo out; echo err >&2; printf 'no newline'"});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, "out\nno newline");
}

TEST(RunProcessLinux, TheChildSeesNoSecretOfTheAgent) {
    testing::ScopedEnv token("AGENT_TOKEN", "secret-token");
    testing::ScopedEnv proxy("https_proxy", "http://user:pass@127.0.0.1:3128");
    testing::ScopedEnv kept("KESTRUNE_TEST_KEPT", "yes");
    const auto result = runProcess("/usr/bin/env", {});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->find("secret-token"), std::string::npos) << *result;
    EXPECT_EQ(result->find("user:pass"), std::string::npos) << *result;
    EXPECT_NE(result->find("KESTRUNE_TEST_KEPT=yes"), std::string::npos) << *result;
}

TEST(RunProcessLinux, ArgumentsReachTheProgramUnchanged) {
    const auto result = runProcess("/usr/bin/printf", {"[%s]", "a b", "\"q\"", "$(id)", "; rm -rf /", ""});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, "[a b][\"q\"][$(id)][; rm -rf /][]");
}

TEST(RunProcessLinux, OutputLargerThanThePipeIsKeptWhole) {
    const auto result = runProcess("/bin/sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' x"});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->size(), 300000u);
    EXPECT_EQ(result->find_first_not_of('x'), std::string::npos);
}

TEST(RunProcessLinux, OutputUpToTheLimitIsKeptAndOneByteMoreFails) {
    struct Case {
        const char* bytes;
        bool ok;
    } cases[] = {{"0", true}, {"1000", true}, {"1001", false}, {"300000", false}};
    ProcessOptions options;
    options.outputLimit = 1000;
    for (const auto& c : cases) {
        const auto result = runProcess("/usr/bin/head", {"-c", c.bytes, "/dev/zero"}, options);
        ASSERT_EQ(result.ok(), c.ok) << c.bytes << ": " << (result.ok() ? "ok" : result.error());
        if (c.ok) {
            EXPECT_EQ(result->size(), std::stoul(c.bytes));
        } else {
            EXPECT_EQ(result.error(), "/usr/bin/head: killed after writing more than the output limit of 1000 bytes");
        }
    }
}

TEST(RunProcessLinux, KillAtTheOutputLimitTakesTheWholeProcessTree) {
    const std::string dir = testing::makeTempDir();
    const std::string pidFile = dir + "/grandchild.pid";
    ProcessOptions options;
    options.outputLimit = 64 * 1024;
    options.timeout = 10min;
    const auto result = runProcess("/bin/sh", {"-c", "sleep 600 & echo $! > " + pidFile + "; exec yes"}, options);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().find("output limit of 65536 bytes"), std::string::npos) << result.error();
    const std::string pid = testing::readFile(pidFile);
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(processEnds(pid.substr(0, pid.find('\n')))) << "grandchild " << pid << " still runs";
}

TEST(RunProcessLinux, ANonZeroExitFailsEvenAfterOutput) {
    const auto result = runProcess("/bin/sh", {"-c", "echo '? (10.0.0.1) at x'; exit 3"});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "/bin/sh: exit status 3");
}

TEST(RunProcessLinux, StandardInputIsEmpty) {
    const auto result = runProcess("/bin/cat", {});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, "");
}

TEST(RunProcessLinux, KillAtTheLimitTakesTheWholeProcessTree) {
    const std::string dir = testing::makeTempDir();
    const std::string pidFile = dir + "/grandchild.pid";
    ProcessOptions options;
    // Long enough for the shell to write the pid file on a loaded machine.
    options.timeout = 1500ms;
    const auto result = runProcess("/bin/sh", {"-c", "sleep 600 & echo $! > " + pidFile + "; wait"}, options);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().find("time limit"), std::string::npos) << result.error();
    const std::string pid = testing::readFile(pidFile);
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(processEnds(pid.substr(0, pid.find('\n')))) << "grandchild " << pid << " still runs";
}

TEST(RunProcessLinux, AChildThatClosesItsOutputIsStillWaitedFor) {
    const auto result = runProcess("/bin/sh", {"-c", "echo early; exec >&-; sleep 0.2; exit 4"});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "/bin/sh: exit status 4");
}

TEST(RunProcessLinux, NoDescriptorLeaksIntoTheChild) {
    // Another thread's descriptor opened without close-on-exec.
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    const auto result = runProcess("/bin/ls", {"/proc/self/fd"});
    ::close(stray);
    ASSERT_TRUE(result.ok()) << result.error();
    // 0, 1, 2 and the descriptor ls opens for the listing.
    EXPECT_LE(std::count(result->begin(), result->end(), '\n'), 4) << *result;
}

TEST(RunSystemTool, RunsAToolFoundInTheSystemDirectories) {
    const auto result = runSystemTool("printf", {"%s", "ok"});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, "ok");
}

} // namespace
} // namespace kestrune::os
