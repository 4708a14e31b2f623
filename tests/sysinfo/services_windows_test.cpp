#include "sysinfo/services_windows.h"

#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/utf.h"
#include "sysinfo/collectors.h"

namespace kestrune::sysinfo {
namespace {

const std::set<std::string> kStates = {"stopped",          "start_pending", "stop_pending", "running",
                                       "continue_pending", "pause_pending", "paused"};
// There is no word for a delayed start, which is reported as plain "automatic".
const std::set<std::string> kStartTypes = {"automatic", "manual", "disabled", "boot", "system"};

// Lets unique_ptr own a service manager or service handle. unique_ptr does not call it for a null
// handle, so a failed open needs no special care.
struct ServiceHandleCloser {
    void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

// A service registered for the test (never started: its program does not
// exist) and deleted afterwards.
class TestService {
public:
    TestService(DWORD startType, bool delayed) {
        name_ = "KestruneSvcTest-" + std::to_string(GetCurrentProcessId()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        EXPECT_TRUE(manager) << GetLastError();
        if (!manager) {
            return;
        }
        service_.reset(CreateServiceW(manager.get(), base::toWide(name_).c_str(),
                                      // Display names are unique too: the
                                      // tests of parallel processes each need
                                      // their own.
                                      base::toWide(name_).c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                      startType, SERVICE_ERROR_IGNORE, L"C:\\kestrune-missing\\svc.exe -x", nullptr,
                                      nullptr, nullptr, nullptr, nullptr));
        EXPECT_TRUE(service_) << GetLastError();
        if (service_ && delayed) {
            SERVICE_DELAYED_AUTO_START_INFO info{TRUE};
            ChangeServiceConfig2W(service_.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &info);
        }
    }
    ~TestService() {
        if (service_) {
            DeleteService(service_.get());
        }
    }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    ServiceHandle service_;
};

// The result points into the list, so the list must outlive it; null means not found.
const protocol::SystemReportSvc* find(const std::vector<protocol::SystemReportSvc>& list, const std::string& name) {
    for (const auto& svc : list) {
        if (svc.Name == name) {
            return &svc;
        }
    }
    return nullptr;
}

// Names of the installed drivers, for checking that none is listed as a service. On any failure
// the set is empty, and the loop that uses it then checks nothing.
std::set<std::string> driverNames() {
    std::set<std::string> names;
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE));
    DWORD needed = 0;
    DWORD count = 0;
    // With no buffer this call is expected to fail; it only reports the size needed.
    EnumServicesStatusExW(manager.get(), SC_ENUM_PROCESS_INFO, SERVICE_DRIVER, SERVICE_STATE_ALL, nullptr, 0, &needed,
                          &count, nullptr, nullptr);
    std::vector<std::uint8_t> buffer(needed);
    // If the list has grown since the first call, the buffer is too small and the set stays empty.
    if (needed == 0 || !EnumServicesStatusExW(manager.get(), SC_ENUM_PROCESS_INFO, SERVICE_DRIVER, SERVICE_STATE_ALL,
                                              buffer.data(), needed, &needed, &count, nullptr, nullptr)) {
        return names;
    }
    const auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
    for (DWORD i = 0; i < count; ++i) {
        // The name lies in the same buffer as the entries, so it is copied before the buffer goes
        // away.
        names.insert(base::fromWide(entries[i].lpServiceName));
    }
    return names;
}

TEST(Services, WhatTheServiceManagerReports) {
    TestService delayed(SERVICE_AUTO_START, true);
    const auto listing = listServices();
    ASSERT_FALSE(listing.error) << listing.error->message;
    ASSERT_TRUE(listing.services.has_value());
    const auto& services = *listing.services;
    ASSERT_GT(services.size(), 1u);
    for (const auto& svc : services) {
        EXPECT_FALSE(svc.Name.empty());
        if (svc.Name.rfind("KestruneSvcTest-", 0) == 0 && svc.Name != delayed.name()) {
            continue; // another test process's service, possibly being deleted
        }
        EXPECT_EQ(kStates.count(svc.Status), 1u) << svc.Name << ": " << svc.Status;
        EXPECT_EQ(kStartTypes.count(svc.StartupType), 1u) << svc.Name << ": " << svc.StartupType;
    }
    const auto* test = find(services, delayed.name());
    ASSERT_NE(test, nullptr);
    EXPECT_EQ(test->DisplayName, delayed.name());
    EXPECT_EQ(test->Status, "stopped");
    EXPECT_EQ(test->StartupType, "automatic") << "delayed start is not asked for";
    EXPECT_EQ(test->BinaryPath, "C:\\kestrune-missing\\svc.exe -x");
    EXPECT_EQ(test->StartName, "LocalSystem");
    for (const auto& driver : driverNames()) {
        EXPECT_EQ(find(services, driver), nullptr) << "driver " << driver << " listed";
    }

    auto collected = readServices();
    ASSERT_TRUE(collected.ok()) << collected.error();
    EXPECT_NE(find(collected.value(), delayed.name()), nullptr);
}

TEST(Services, UnreadableConfigurationLeavesTheEntry) {
    TestService demand(SERVICE_DEMAND_START, false);
    std::size_t calls = 0;
    // The function passed in takes the place of the normal configuration reader and is called with
    // the open manager handle and each service's name.
    const auto listing = listServices([&](SC_HANDLE manager, const std::string& name) {
        ++calls;
        EXPECT_NE(manager, nullptr);
        // As a service that denies its configuration to this account reads.
        if (name == demand.name()) {
            // Empty settings for the test's service only; the other services are read as usual.
            return ServiceConfig{};
        }
        return queryServiceConfig(manager, name);
    });
    ASSERT_TRUE(listing.services.has_value());
    EXPECT_EQ(calls, listing.services->size()) << "each service opened once";
    const auto* test = find(*listing.services, demand.name());
    ASSERT_NE(test, nullptr);
    // Display name and status survive because they do not come from the configuration reader. Only
    // the three fields it fills are empty.
    EXPECT_EQ(test->DisplayName, demand.name());
    EXPECT_EQ(test->Status, "stopped");
    EXPECT_EQ(test->StartupType, "");
    EXPECT_EQ(test->BinaryPath, "");
    EXPECT_EQ(test->StartName, "");
}

TEST(Services, ConfigurationOfMissingOrUnnamedServices) {
    TestService demand(SERVICE_DEMAND_START, false);
    // The right to enumerate is enough here; queryServiceConfig does not need a manager handle
    // with full access.
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE));
    ASSERT_TRUE(manager);
    const auto present = queryServiceConfig(manager.get(), demand.name());
    EXPECT_EQ(present.startupType, "manual");
    EXPECT_EQ(present.binaryPath, "C:\\kestrune-missing\\svc.exe -x");
    // An empty and an unknown name both give empty fields, with no exception.
    for (const char* name : {"", "KestruneNoSuchService"}) {
        const auto missing = queryServiceConfig(manager.get(), name);
        EXPECT_EQ(missing.startupType, "") << name;
        EXPECT_EQ(missing.binaryPath, "") << name;
        EXPECT_EQ(missing.startName, "") << name;
    }
}

TEST(Services, FaultIsContainedAndLogged) {
    std::vector<std::string> lines;
    base::LogCapture capture([&](std::string_view line) { lines.emplace_back(line); });
    const auto listing = listServices(
        [](SC_HANDLE, const std::string&) -> ServiceConfig { throw std::out_of_range("entry beyond the buffer"); });
    EXPECT_FALSE(listing.services.has_value());
    EXPECT_FALSE(listing.error.has_value());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("sysinfo: collectServices panic: entry beyond the buffer"), std::string::npos) << lines[0];
}

} // namespace
} // namespace kestrune::sysinfo
