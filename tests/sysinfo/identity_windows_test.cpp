#include "sysinfo/identity_windows.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "os/system_library_windows.h"
#include "sysinfo/collector.h"
#include "sysinfo/collectors.h"

namespace kestrune::sysinfo {
namespace {

TEST(IdentityWindows, WineReportsItsWorkgroup) {
    const DomainInfo info = getDomainInfo();
    EXPECT_EQ(info.workgroup, "Workgroup") << "the name Wine gives every prefix";
    const auto report = CollectSystemReport();
    EXPECT_EQ(report.Workgroup, info.workgroup);
    EXPECT_EQ(report.Domain, info.domain);
}

TEST(IdentityWindows, NoInteractiveSessionGivesNoUser) {
    EXPECT_EQ(getInteractiveUser(), "");
    // Copied into a string because the next call changes the variable that getenv points to.
    const std::string saved = std::getenv("USERNAME") != nullptr ? std::getenv("USERNAME") : "";
    _putenv_s("USERNAME", "HOST1$");
    EXPECT_EQ(getUserName(), "") << "a machine account with nobody logged on";
    // An empty value makes _putenv_s remove the variable, so one that was unset before is unset
    // again.
    _putenv_s("USERNAME", saved.c_str());
}

TEST(IdentityWindows, SessionRecordsAre24Bytes) {
    // Two records of 24 bytes put the third at offset 48.
    WTS_SESSION_INFOW sessions[3]{};
    EXPECT_EQ(reinterpret_cast<const char*>(getSessionInfoPtr(sessions, 2)) - reinterpret_cast<const char*>(sessions),
              48);
}

TEST(SystemLibrary, BoundOnceUnderConcurrentFirstUse) {
    os::SystemLibrary library(L"version.dll");
    os::SystemProc proc(library, "GetFileVersionInfoSizeW");
    constexpr int kThreads = 8;
    std::vector<FARPROC> seen(kThreads);
    std::atomic<bool> go{false};
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                while (!go.load()) {
                }
                seen[static_cast<std::size_t>(i)] = proc.address();
            });
        }
        go = true;
    }
    ASSERT_NE(seen[0], nullptr);
    for (FARPROC address : seen) {
        EXPECT_EQ(address, seen[0]);
    }
    os::SystemLibrary missing(L"kestrune-no-such-library.dll");
    os::SystemProc nothing(missing, "Anything");
    EXPECT_EQ(missing.handle(), nullptr);
    EXPECT_EQ(nothing.address(), nullptr);
}

TEST(SystemLibrary, NeverTakenFromTheApplicationDirectory) {
    wchar_t system[MAX_PATH];
    ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
    wchar_t self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    const std::wstring name = L"kestrune-planted-" + std::to_wstring(GetCurrentProcessId()) + L".dll";
    const std::filesystem::path planted = std::filesystem::path(self).parent_path() / name;
    std::error_code ec;
    std::filesystem::copy_file(std::filesystem::path(system) / L"version.dll", planted, ec);
    ASSERT_FALSE(ec) << ec.message();

    os::SystemLibrary library(name.c_str());
    EXPECT_EQ(library.handle(), nullptr) << "a DLL beside the program is not a system library";
    std::filesystem::remove(planted, ec);
}

} // namespace
} // namespace kestrune::sysinfo
