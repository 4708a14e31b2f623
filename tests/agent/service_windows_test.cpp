// The agent executable's install and uninstall against the service control
// manager, read back through the manager and the registry as an operator's
// tools would. (Wine's manager ignores a service's stored environment, so a
// started service would run without its token: starting and stopping is
// covered by the Linux stop test and by the service host's own code path.)

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <cwchar>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/program.h"
#include "platform/process.h"
#include "platform/utf.h"
#include "testing/paths.h"
#include "testing/scoped_env.h"

namespace kestrune::agent {
namespace {

using testing::ScopedEnv;

const std::string& agentExe() {
    static const std::string path = testing::hostPath(KESTRUNE_AGENT_EXE);
    return path;
}

platform::Result<std::string> runAgent(const std::string& word) { return platform::runProcess(agentExe(), {word}); }

struct ServiceCloser {
    void operator()(SC_HANDLE handle) const { ::CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceCloser>;

struct ServiceConfig {
    DWORD startType = 0;
    DWORD serviceType = 0;
    std::wstring binaryPath;
};

// The registration as the service manager reports it; nullopt when absent.
std::optional<ServiceConfig> queryConfig() {
    ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) {
        return std::nullopt;
    }
    ServiceHandle service(::OpenServiceW(manager.get(), L"KestruneAgent", SERVICE_QUERY_CONFIG));
    if (!service) {
        return std::nullopt;
    }
    DWORD needed = 0;
    ::QueryServiceConfigW(service.get(), nullptr, 0, &needed);
    std::vector<std::uint8_t> buffer(needed);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (needed == 0 || !::QueryServiceConfigW(service.get(), config, needed, &needed)) {
        return std::nullopt;
    }
    return ServiceConfig{config->dwStartType, config->dwServiceType,
                         config->lpBinaryPathName ? config->lpBinaryPathName : L""};
}

// The stored environment, one entry per string.
std::vector<std::string> storedEnvironment() {
    const wchar_t* key = L"SYSTEM\\CurrentControlSet\\Services\\KestruneAgent";
    DWORD bytes = 0;
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, L"Environment", RRF_RT_REG_MULTI_SZ, nullptr, nullptr, &bytes) !=
        ERROR_SUCCESS) {
        return {};
    }
    std::wstring block(bytes / sizeof(wchar_t) + 1, L'\0');
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, L"Environment", RRF_RT_REG_MULTI_SZ, nullptr, block.data(), &bytes) !=
        ERROR_SUCCESS) {
        return {};
    }
    std::vector<std::string> entries;
    for (const wchar_t* at = block.c_str(); *at != L'\0'; at += std::wcslen(at) + 1) {
        entries.push_back(platform::fromWide(at));
    }
    return entries;
}

std::wstring lower(std::wstring text) {
    std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) { return std::towlower(c); });
    return text;
}

class ServiceWindows : public ::testing::Test {
protected:
    void SetUp() override { (void)runAgent("uninstall"); }
    void TearDown() override { (void)runAgent("uninstall"); }
};

// One test, in sequence: the service manager is shared by every test process.
TEST_F(ServiceWindows, InstallRegistersAnAutoStartServiceWithItsSettingsAndUninstallRemovesIt) {
    {
        ScopedEnv token("AGENT_TOKEN", std::nullopt);
        EXPECT_FALSE(runAgent("install").ok());
        EXPECT_FALSE(queryConfig().has_value()) << "install without a token registers nothing";
    }
    {
        ScopedEnv token("AGENT_TOKEN", "tok\"en 1");
        ScopedEnv url("BACKEND_WS_URL", std::nullopt);
        ScopedEnv community("AGENT_SNMP_COMMUNITY", "private");
        const auto installed = runAgent("install");
        ASSERT_TRUE(installed.ok()) << installed.error();
        EXPECT_NE(installed->find("Service installed successfully."), std::string::npos) << *installed;

        const auto again = runAgent("install");
        EXPECT_FALSE(again.ok()) << "a second install must fail";
    }
    const auto config = queryConfig();
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->startType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_NE(config->serviceType & SERVICE_WIN32_OWN_PROCESS, 0u);
    const std::wstring path = lower(config->binaryPath);
    EXPECT_EQ(path.front(), L'"') << "the path is quoted, so a space in it cannot start another program";
    EXPECT_NE(path.find(L"kestrune-agent.exe\""), std::wstring::npos);

    EXPECT_EQ(storedEnvironment(), (std::vector<std::string>{"AGENT_SNMP_COMMUNITY=private", "AGENT_TOKEN=tok\"en 1",
                                                             "BACKEND_WS_URL=ws://127.0.0.1:8080/agent/ws"}));

    const auto uninstalled = runAgent("uninstall");
    ASSERT_TRUE(uninstalled.ok()) << uninstalled.error();
    EXPECT_NE(uninstalled->find("Service uninstalled successfully."), std::string::npos) << *uninstalled;
    EXPECT_FALSE(queryConfig().has_value());
    EXPECT_FALSE(runAgent("uninstall").ok()) << "nothing is left to uninstall";
}

} // namespace
} // namespace kestrune::agent
