// The service's settings key as install writes it, read back through the
// registry: restricted before the token is in it, and nothing left behind
// when restricting fails.

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf.h"
#include "service/service_settings_windows.h"

namespace kestrune::service {
namespace {

// The SID strings the key's access list grants, sorted; nullopt when the key
// is absent, its list is null (everyone) or holds anything but allow entries.
std::optional<std::vector<std::string>> grantees(const std::string& name) {
    auto key = os::RegKey::open(HKEY_LOCAL_MACHINE, serviceKeyPath(name), READ_CONTROL);
    if (!key.ok()) {
        return std::nullopt;
    }
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(key.value.get(), SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                        &descriptor) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    const std::unique_ptr<void, decltype(&LocalFree)> owned(descriptor, &LocalFree);
    if (dacl == nullptr) {
        return std::nullopt;
    }
    std::vector<std::string> out;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            return std::nullopt;
        }
        LPWSTR text = nullptr;
        if (!ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &text)) {
            return std::nullopt;
        }
        out.push_back(base::fromWide(text));
        LocalFree(text);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

bool keyExists(const std::string& name) { return os::RegKey::open(HKEY_LOCAL_MACHINE, serviceKeyPath(name)).ok(); }

class ServiceSettings : public ::testing::Test {
protected:
    const std::string name = "KestruneSettingsTest-" + std::to_string(GetCurrentProcessId());
    void TearDown() override { RegDeleteTreeW(HKEY_LOCAL_MACHINE, serviceKeyPath(name).c_str()); }
};

const std::vector<std::string> kSystemAndAdministrators{"S-1-5-18", "S-1-5-32-544"};

TEST_F(ServiceSettings, TheKeyIsRestrictedBeforeTheTokenIsWritten) {
    bool created = false;
    {
        auto key = openSettingsKey(name, created);
        ASSERT_TRUE(key) << key.error();
        EXPECT_TRUE(created);
        auto stored = readServiceEnvironment(name);
        ASSERT_TRUE(stored) << stored.error();
        EXPECT_FALSE(stored->has_value()) << "no value yet";
        EXPECT_EQ(grantees(name), kSystemAndAdministrators) << "restricted while still empty";
    }
    ASSERT_TRUE(writeServiceEnvironment(name, {{"AGENT_TOKEN", "secret"}, {"BACKEND_WS_URL", "ws://x/"}}));
    EXPECT_EQ(grantees(name), kSystemAndAdministrators);
    auto stored = readServiceEnvironment(name);
    ASSERT_TRUE(stored && stored->has_value());
    EXPECT_EQ(**stored, (ServiceEnvironment{{"AGENT_TOKEN", "secret"}, {"BACKEND_WS_URL", "ws://x/"}}));
}

TEST_F(ServiceSettings, AFailedRestrictionLeavesNoTokenBehind) {
    const RestrictKey failing = [](HKEY) -> DWORD { return ERROR_ACCESS_DENIED; };

    // A new key: removed again.
    EXPECT_FALSE(writeServiceEnvironment(name, {{"AGENT_TOKEN", "secret"}}, failing));
    EXPECT_FALSE(keyExists(name));

    // A key that was there before (with settings of its own): kept as it was.
    ASSERT_TRUE(writeServiceEnvironment(name, {{"AGENT_TOKEN", "old"}}));
    const base::Status failed = writeServiceEnvironment(name, {{"AGENT_TOKEN", "new"}}, failing);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("failed restricting"), std::string::npos) << failed.error();
    auto stored = readServiceEnvironment(name);
    ASSERT_TRUE(stored && stored->has_value());
    EXPECT_EQ(**stored, (ServiceEnvironment{{"AGENT_TOKEN", "old"}}));
}

TEST_F(ServiceSettings, RestoringPutsBackTheValueOrItsAbsence) {
    ASSERT_TRUE(writeServiceEnvironment(name, {{"AGENT_TOKEN", "a"}}));
    ASSERT_TRUE(restoreServiceEnvironment(name, std::nullopt));
    auto stored = readServiceEnvironment(name);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->has_value());
    ASSERT_TRUE(restoreServiceEnvironment(name, ServiceEnvironment{{"AGENT_TOKEN", "b"}}));
    stored = readServiceEnvironment(name);
    ASSERT_TRUE(stored && stored->has_value());
    EXPECT_EQ(**stored, (ServiceEnvironment{{"AGENT_TOKEN", "b"}}));
}

} // namespace
} // namespace kestrune::service
