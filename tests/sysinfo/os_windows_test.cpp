#include "sysinfo/os_windows.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf.h"
#include "sysinfo/collectors.h"
#include "sysinfo/install_date.h"
#include "sysinfo/memory_windows.h"
#include "testing/paths.h"
#include "testing/scoped_env.h"

namespace kestrune::sysinfo {
namespace {

using kestrune::testing::ScopedEnv;

// A current-version key of the test's own under HKCU, removed afterwards.
class OSKey : public ::testing::Test {
protected:
    void SetUp() override {
        location_.root = HKEY_CURRENT_USER;
        // The process id and test name keep concurrent runs and neighbouring tests from sharing a
        // key.
        location_.path = "Software\\KestruneTest-" + std::to_string(GetCurrentProcessId()) + "-" +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, base::toWide(location_.path).c_str(), 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key_, nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when the assertion in SetUp failed, and then there is no
        // handle to close.
        if (key_ != nullptr) {
            RegCloseKey(key_);
            RegDeleteTreeW(HKEY_CURRENT_USER, base::toWide(location_.path).c_str());
        }
    }
    void setBytes(const wchar_t* name, const std::vector<std::uint8_t>& bytes, DWORD type = REG_BINARY) {
        ASSERT_EQ(RegSetValueExW(key_, name, 0, type, bytes.data(), static_cast<DWORD>(bytes.size())), ERROR_SUCCESS);
    }
    void setString(const wchar_t* name, const std::wstring& text) {
        // The size is in bytes and counts the terminating null: "22H2" is stored as (4 + 1) * 2 =
        // 10 bytes.
        ASSERT_EQ(RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }

    RegistryLocation location_;
    HKEY key_ = nullptr;
};

std::vector<std::uint8_t> productIdFixture() {
    const std::string bytes = testing::readFile(
        testing::sourcePath("tests/fixtures/product_key/winprodkeyfinder_win10pro-generic_win8layout_164b.bin"));
    return {bytes.begin(), bytes.end()};
}

// Lowest byte first, the order in which Windows keeps a REG_DWORD in memory.
const std::vector<std::uint8_t> kInstallDate = {0x38, 0x3A, 0x54, 0x65}; // 0x65543A38

host::HostSummary summary() {
    host::HostSummary s;
    s.osFamily = "windows";
    s.platformVersion = "10.0.100.5 Build 100.5";
    return s;
}

TEST_F(OSKey, EveryValuePresent) {
    setString(L"ProductName", L"Windows 10 Pro");
    setString(L"DisplayVersion", L"22H2");
    setBytes(L"InstallDate", kInstallDate, REG_DWORD);
    setString(L"ProductId", L"  00330-80000-00000-AA328 \t");
    setBytes(L"DigitalProductId", productIdFixture());
    // Differs from the C:\Windows fallback, so a match on Root shows that the variable was read.
    const ScopedEnv root("SystemRoot", "D:\\WinTest");

    const auto os = osFrom(summary(), location_);
    EXPECT_EQ(os.Name, "windows");
    EXPECT_EQ(os.Version, "10.0.100.5 Build 100.5");
    EXPECT_EQ(os.Arch, "amd64");
    EXPECT_EQ(os.Root, "D:\\WinTest");
    EXPECT_EQ(os.InstallDate, formatInstallDate(kInstallDate));
    // The line above compares two results of the same formatter, so the length check rules out
    // both being empty.
    EXPECT_EQ(os.InstallDate.size(), 10u);
    EXPECT_EQ(os.ProductID, "00330-80000-00000-AA328");
    EXPECT_EQ(os.Key, "VK7JG-NPHTM-C97JM-9MPGT-3V66T");

    // With an error in place of the summary, the name is built from ProductName and
    // DisplayVersion, the version stays empty and the architecture is unaffected.
    const auto withoutHostFacts = osFrom(base::Error{"RtlGetVersion: status 1"}, location_);
    EXPECT_EQ(withoutHostFacts.Name, "Windows 10 Pro 22H2");
    EXPECT_EQ(withoutHostFacts.Version, "");
    EXPECT_EQ(withoutHostFacts.Arch, "amd64");
}

TEST_F(OSKey, FallbacksWhenValuesAreMissing) {
    // The key is still empty and there is no summary, so the name falls through to the OS
    // variable.
    const ScopedEnv os("OS", "Test_NT");
    const ScopedEnv root("SystemRoot", std::nullopt);
    auto record = osFrom(base::Error{"down"}, location_);
    EXPECT_EQ(record.Name, "Test_NT");
    EXPECT_EQ(record.Root, "C:\\Windows");
    EXPECT_EQ(record.InstallDate, "");
    EXPECT_EQ(record.ProductID, "");
    EXPECT_EQ(record.Key, "");

    // When one part is missing or empty, the other stands alone with no stray space.
    setString(L"DisplayVersion", L"23H2");
    EXPECT_EQ(getWindowsProductName(location_), "23H2");
    setString(L"ProductName", L"Windows 11 Pro");
    setString(L"DisplayVersion", L"");
    EXPECT_EQ(getWindowsProductName(location_), "Windows 11 Pro");

    // Zero counts as no date, and so does a value of fewer than four bytes.
    setBytes(L"InstallDate", {0, 0, 0, 0}, REG_DWORD);
    EXPECT_EQ(getOSInstallDate(location_), "");
    setBytes(L"InstallDate", {1, 2, 3});
    EXPECT_EQ(getOSInstallDate(location_), "");

    auto shortId = productIdFixture();
    // The key sits in bytes 52 to 66, so 67 bytes is the shortest value that can be decoded and 66
    // cuts off its last byte.
    shortId.resize(66);
    setBytes(L"DigitalProductId", shortId);
    EXPECT_EQ(getWindowsProductKey(location_), "");
    shortId = productIdFixture();
    shortId.resize(67);
    setBytes(L"DigitalProductId", shortId);
    EXPECT_EQ(getWindowsProductKey(location_), "VK7JG-NPHTM-C97JM-9MPGT-3V66T");
    setBytes(L"DigitalProductId", std::vector<std::uint8_t>(1025, 1)); // past the reader's limit
    EXPECT_EQ(getWindowsProductKey(location_), "");

    setString(L"ProductId", L"   ");
    EXPECT_EQ(getProductID(location_), "");
}

TEST_F(OSKey, ProcessorNameAndBoard) {
    EXPECT_EQ(getCPUNameFromRegistry(location_), "");
    setString(L"ProcessorNameString", L"  Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz   ");
    EXPECT_EQ(getCPUNameFromRegistry(location_), "Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz");

    auto board = motherboardFrom(location_);
    EXPECT_EQ(board.Manufacturer, "");
    EXPECT_EQ(board.Model, "");
    setString(L"SystemManufacturer", L"LENOVO");
    // Board strings are not trimmed, unlike the product id and the processor name, so the trailing
    // space has to survive.
    setString(L"SystemProductName", L"20N2CTO1WW ");
    board = motherboardFrom(location_);
    EXPECT_EQ(board.Manufacturer, "LENOVO");
    EXPECT_EQ(board.Model, "20N2CTO1WW "); // as read
    // A key that does not exist gives empty fields, just as absent values do.
    board = motherboardFrom({HKEY_CURRENT_USER, location_.path + "\\Missing"});
    EXPECT_EQ(board.Manufacturer, "");
}

TEST(WindowsCollectors, ThisHost) {
    protocol::SystemReport report;
    collectOS(report);
    EXPECT_EQ(report.OS.Name, "windows");
    EXPECT_FALSE(report.OS.Version.empty());

    collectCPU(report);
    EXPECT_GT(report.CPU.Threads, 0);
    EXPECT_GT(report.CPU.Cores, 0);

    collectRAM(report);
    EXPECT_GT(report.RAM.TotalMib, 0);
    // Whatever the firmware table holds (nothing under Wine), the read ends.
    EXPECT_EQ(getRAMModules().size(), parseSMBIOSMemoryDevices().size());

    collectDisks(report);
    ASSERT_TRUE(report.Disks);
    for (const auto& disk : *report.Disks) {
        EXPECT_EQ(disk.Path.size(), 2u) << disk.Path;
        EXPECT_EQ(disk.Path[1], ':') << disk.Path;
    }
    // PowerShell and wmic may be missing or print nothing; the list then
    // stays empty rather than failing.
    protocol::SystemReport physical;
    collectPhysicalDisks(physical);
    for (const auto& disk : physical.PhysicalDisks) {
        EXPECT_FALSE(disk.Model.empty());
    }
}

} // namespace
} // namespace kestrune::sysinfo
