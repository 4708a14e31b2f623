// The whole report on this host (Wine in CI): the registry, service-manager
// and adapter collectors through their production paths.

#include <algorithm>

#include <windows.h>

#include <gtest/gtest.h>

#include "base/utf.h"
#include "sysinfo/adapters_windows.h"
#include "sysinfo/child_processes_windows.h"
#include "sysinfo/collector.h"
#include "sysinfo/collectors.h"

namespace kestrune::sysinfo {
namespace {

// An entry of the current account's uninstall key, removed afterwards.
class UserUninstallEntry {
public:
    UserUninstallEntry() {
        subkey_ = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KestruneTest-" +
                  std::to_wstring(GetCurrentProcessId());
        HKEY key = nullptr;
        EXPECT_EQ(
            RegCreateKeyExW(HKEY_CURRENT_USER, subkey_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
        set(key, L"DisplayName", name());
        set(key, L"DisplayVersion", L"4.5.6");
        set(key, L"Publisher", L"Kestrune Tests");
        RegCloseKey(key);
    }
    ~UserUninstallEntry() { RegDeleteTreeW(HKEY_CURRENT_USER, subkey_.c_str()); }
    std::wstring name() const { return L"Kestrune Test App " + std::to_wstring(GetCurrentProcessId()); }

private:
    static void set(HKEY key, const wchar_t* value, const std::wstring& text) {
        RegSetValueExW(key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    std::wstring subkey_;
};

TEST(InventoryReport, RegistryServiceAndDeviceFieldsOfThisHost) {
    UserUninstallEntry entry;
    const auto report = CollectSystemReport();

    ASSERT_TRUE(report.Applications.has_value());
    const auto app = std::find_if(report.Applications->begin(), report.Applications->end(),
                                  [&](const auto& a) { return a.Name == base::fromWide(entry.name()); });
    ASSERT_NE(app, report.Applications->end());
    EXPECT_EQ(app->Version, "4.5.6");
    EXPECT_EQ(app->Publisher, "Kestrune Tests");

    ASSERT_TRUE(report.Services.has_value());
    EXPECT_FALSE(report.Services->empty());
    for (const auto& svc : *report.Services) {
        EXPECT_FALSE(svc.Name.empty());
        EXPECT_FALSE(svc.Status.empty());
    }
    // Devices come straight from the machine's keys; whatever the host has,
    // the report holds the same.
    protocol::SystemReport devices;
    collectGraphics(devices);
    collectSoundCards(devices);
    EXPECT_EQ(report.Graphics.size(), devices.Graphics.size());
    EXPECT_EQ(report.SoundCards, devices.SoundCards);
}

TEST(InventoryReport, StartsNoProcess) {
    // Physical disks and adapters come from the system's own queries; the
    // tools are only the way round a query that fails.
    ChildProcessCounter children;
    ASSERT_TRUE(children.counting());
    const auto report = CollectSystemReport();
    EXPECT_EQ(children.started(), 0u);
    EXPECT_FALSE(report.PhysicalDisks.empty());
}

bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST(InventoryReport, AdapterListSurvivesAPowerShellThatPrintsNothing) {
    // Wine's powershell prints nothing (or is missing): the first pass stays
    // as it was, nothing marked physical. Real Windows lists real adapters.
    if (!underWine()) {
        GTEST_SKIP() << "needs Wine's silent powershell";
    }
    protocol::SystemReportAdapter first;
    first.Name = "Ethernet";
    first.MAC = "02:00:00:00:00:01";
    first.Address = std::vector<protocol::SystemReportNetAddr>{{"10.0.0.5/8", ""}};
    const auto adapters = enrichAdaptersWithPowerShell({first});
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(adapters[0].Name, "Ethernet");
    EXPECT_FALSE(adapters[0].Physical);
}

TEST(InventoryReport, PowerShellTextInTheOemCodePage) {
    // 0x82 is "\u00e9" in both code pages a French console uses (850, 437).
    const UINT oem = GetOEMCP();
    if (oem != 437 && oem != 850) {
        GTEST_SKIP() << "OEM code page " << oem;
    }
    EXPECT_EQ(consoleOutputToUtf8("[{\"Name\":\"Connexion au r\x82seau local\"}]"),
              "[{\"Name\":\"Connexion au r\u00e9seau local\"}]");
    for (const std::string same : {"", "[{\"Name\":\"Ethernet\"}]", "[{\"Name\":\"Connexion r\u00e9seau\"}]"}) {
        EXPECT_EQ(consoleOutputToUtf8(same), same);
    }
}

} // namespace
} // namespace kestrune::sysinfo
