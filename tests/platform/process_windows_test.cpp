/*
 * Starts real Windows tools and checks what comes back: the captured output, the environment the
 * child sees, the error text of a failed exit and the paths that tool names resolve to.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include "testing/scoped_env.h"

namespace kestrune::platform {
namespace {

TEST(RunProcessWindows, CapturesTheOutputOfASystemTool) {
    const auto result = runSystemTool("cmd", {"/c", "echo hello"});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, "hello\r\n");
}

TEST(RunProcessWindows, TheChildSeesNoSecretOfTheAgent) {
    // Both variables are set in the parent, so the second one proves that the child gets an
    // environment at all and that the missing token was held back.
    testing::ScopedEnv token("AGENT_TOKEN", "secret-token");
    testing::ScopedEnv kept("KESTRUNE_TEST_KEPT", "yes");
    const auto result = runSystemTool("cmd", {"/c", "set"});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->find("secret-token"), std::string::npos) << *result;
    EXPECT_NE(result->find("KESTRUNE_TEST_KEPT=yes"), std::string::npos) << *result;
}

TEST(RunProcessWindows, ANonZeroExitFails) {
    const auto cmd = systemToolPath("cmd");
    ASSERT_TRUE(cmd.ok()) << cmd.error();
    // The resolved path is kept because the error text begins with it.
    const auto result = runProcess(*cmd, {"/c", "exit 3"});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), *cmd + ": exit status 3");
}

TEST(SystemToolPathWindows, ToolsBelowTheSystemDirectory) {
    for (const auto& [name, tail] : {std::pair{"powershell", "\\WindowsPowerShell\\v1.0\\powershell.exe"},
                                     std::pair{"wmic", "\\wbem\\WMIC.exe"}, std::pair{"cmd", "\\cmd.exe"}}) {
        const auto path = systemToolPath(name);
        ASSERT_TRUE(path.ok()) << name << ": " << path.error();
        const std::string expected(tail);
        // A shorter path would make the subtraction below wrap around and substr throw.
        ASSERT_GE(path->size(), expected.size());
        EXPECT_EQ(path->substr(path->size() - expected.size()), expected);
    }
}

} // namespace
} // namespace kestrune::platform
