#include "os/process.h"
#include "os/process_windows.h"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf.h"
#include "testing/scoped_env.h"

namespace kestrune::os {
namespace {

TEST(RunProcessWindows, CapturesTheOutputOfASystemTool) {
    const auto result = runSystemTool("cmd", {"/c", "echo hello"});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, "hello\r\n");
}

TEST(RunProcessWindows, TheChildSeesNoSecretOfTheAgent) {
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
    const auto result = runProcess(*cmd, {"/c", "exit 3"});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), *cmd + ": exit status 3");
}

TEST(RunProcessWindows, OutputUpToTheLimitIsKeptAndOneByteMoreFails) {
    const auto cmd = systemToolPath("cmd");
    ASSERT_TRUE(cmd.ok()) << cmd.error();
    for (const std::size_t limit : {std::size_t{7}, std::size_t{6}}) {
        ProcessOptions options;
        options.outputLimit = limit;
        const auto result = runProcess(*cmd, {"/c", "echo hello"}, options);
        if (limit == 7) {
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(*result, "hello\r\n");
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), *cmd + ": killed after writing more than the output limit of 6 bytes");
        }
    }
}

std::string sidText(PSID sid) {
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) {
        return "(unreadable)";
    }
    std::string out = base::fromWide(text);
    ::LocalFree(text);
    return out;
}

std::string processUserSid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return {};
    }
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<std::uint8_t> user(size);
    const bool read = size > 0 && ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
    ::CloseHandle(token);
    return read ? sidText(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid) : std::string();
}

TEST(RunProcessWindows, TheOutputPipeOpensOnlyForThisUserAndSystem) {
    const auto pipe = makeOutputPipe();
    ASSERT_TRUE(pipe.ok()) << pipe.error();
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(::GetSecurityInfo(pipe->read.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    std::unique_ptr<void, decltype(&::LocalFree)> owned(descriptor, &::LocalFree);
    ASSERT_NE(dacl, nullptr) << "a null access list lets everyone in";

    std::vector<std::string> grantees;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(::GetAce(dacl, i, &ace));
        ASSERT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, ACCESS_ALLOWED_ACE_TYPE);
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        EXPECT_EQ(allowed->Mask & FILE_ALL_ACCESS, static_cast<DWORD>(FILE_ALL_ACCESS));
        grantees.push_back(sidText(&allowed->SidStart));
    }
    const std::string user = processUserSid();
    ASSERT_FALSE(user.empty());
    std::vector<std::string> expected{user, "S-1-5-18"};
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    std::sort(grantees.begin(), grantees.end());
    EXPECT_EQ(grantees, expected);
}

TEST(SystemToolPathWindows, ToolsBelowTheSystemDirectory) {
    for (const auto& [name, tail] : {std::pair{"powershell", "\\WindowsPowerShell\\v1.0\\powershell.exe"},
                                     std::pair{"wmic", "\\wbem\\WMIC.exe"}, std::pair{"cmd", "\\cmd.exe"}}) {
        const auto path = systemToolPath(name);
        ASSERT_TRUE(path.ok()) << name << ": " << path.error();
        const std::string expected(tail);
        ASSERT_GE(path->size(), expected.size());
        EXPECT_EQ(path->substr(path->size() - expected.size()), expected);
    }
}

} // namespace
} // namespace kestrune::os
