#include "sysinfo/registry_windows.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf.h"

namespace kestrune::sysinfo {
namespace {

// A key of the test's own under HKCU, removed with everything below it.
class TestKey : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = "Software\\KestruneTest-" + std::to_string(GetCurrentProcessId()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, base::toWide(path_).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // Set after the assertion, so a non-null key_ in TearDown means the key was really
        // created.
        key_ = key;
    }
    void TearDown() override {
        if (key_ != nullptr) {
            // Closed before the delete, because Windows keeps a deleted key around until its last
            // handle is closed.
            RegCloseKey(key_);
            RegDeleteTreeW(HKEY_CURRENT_USER, base::toWide(path_).c_str());
        }
    }

    void set(const wchar_t* name, DWORD type, const void* data, std::size_t size) {
        ASSERT_EQ(RegSetValueExW(key_, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size)),
                  ERROR_SUCCESS);
    }
    void setString(const wchar_t* name, const std::wstring& text, DWORD type = REG_SZ) {
        set(name, type, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    }

    std::string path_;
    HKEY key_ = nullptr;
};

// The text limit is 512 UTF-16 units including the terminator: 511 characters plus the null just
// fit, while 512 need 513 units and give ERROR_MORE_DATA with no partial text.
TEST_F(TestKey, StringsUpToTheLimit) {
    setString(L"s511", std::wstring(511, L'x'));
    setString(L"s512", std::wstring(512, L'y'));
    auto whole = getRegistryStringValue(HKEY_CURRENT_USER, path_, "s511");
    ASSERT_TRUE(whole.ok()) << whole.error;
    EXPECT_EQ(whole.value, std::string(511, 'x'));

    auto tooLong = getRegistryStringValue(HKEY_CURRENT_USER, path_, "s512");
    EXPECT_EQ(tooLong.error, ERROR_MORE_DATA);
    EXPECT_EQ(tooLong.value, "");
}

TEST_F(TestKey, ValuesOfOtherTypesReadAsText) {
    const DWORD number = 0x00410042; // units 'B', 'A'
    set(L"dword", REG_DWORD, &number, sizeof number);
    const DWORD small = 0x41; // 'A', then a zero unit
    set(L"small", REG_DWORD, &small, sizeof small);
    const wchar_t multi[] = L"first\0second\0";
    set(L"multi", REG_MULTI_SZ, multi, sizeof multi);
    setString(L"expand", L"%SystemRoot%\\x", REG_EXPAND_SZ);
    setString(L"unicode", L"Gr\u00fc\u00dfe \u65e5\u672c");

    struct Case {
        const char* name;
        std::string expected;
    } cases[] = {
        {"dword", "BA"},
        {"small", "A"},
        {"multi", "first"},
        {"expand", "%SystemRoot%\\x"},
        {"unicode", "Gr\u00fc\u00dfe \u65e5\u672c"},
    };
    for (const auto& c : cases) {
        auto read = getRegistryStringValue(HKEY_CURRENT_USER, path_, c.name);
        EXPECT_TRUE(read.ok()) << c.name << ": " << read.error;
        EXPECT_EQ(read.value, c.expected) << c.name;
    }
}

TEST_F(TestKey, MissingValuesAndKeys) {
    // A missing value and a missing key give the same code, so a caller cannot tell them apart by
    // it.
    auto value = getRegistryStringValue(HKEY_CURRENT_USER, path_, "absent");
    EXPECT_EQ(value.error, ERROR_FILE_NOT_FOUND);
    auto key = getRegistryBinaryValue(HKEY_CURRENT_USER, path_ + "\\absent", "x");
    EXPECT_EQ(key.error, ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(key.value.empty());
}

TEST_F(TestKey, BinaryValuesAsWritten) {
    std::vector<std::uint8_t> bytes(1024);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The cast wraps at 256, so 37 * 7 = 259 is stored as 3. The zeros among these bytes would
        // expose a reader that stops at a null.
        bytes[i] = static_cast<std::uint8_t>(i * 7);
    }
    set(L"b1024", REG_BINARY, bytes.data(), bytes.size());
    std::vector<std::uint8_t> longer(1025, 1);
    set(L"b1025", REG_BINARY, longer.data(), longer.size());
    const DWORD stamp = 0x5f5e1000;
    set(L"stamp", REG_DWORD, &stamp, sizeof stamp);

    auto whole = getRegistryBinaryValue(HKEY_CURRENT_USER, path_, "b1024");
    ASSERT_TRUE(whole.ok()) << whole.error;
    EXPECT_EQ(whole.value, bytes);
    EXPECT_EQ(getRegistryBinaryValue(HKEY_CURRENT_USER, path_, "b1025").error, ERROR_MORE_DATA);
    auto number = getRegistryBinaryValue(HKEY_CURRENT_USER, path_, "stamp");
    EXPECT_EQ(number.value, (std::vector<std::uint8_t>{0x00, 0x10, 0x5e, 0x5f}));
}

TEST_F(TestKey, EmptyPathReadsTheRootItself) {
    setString(L"here", L"root value");
    // The open handle serves as the root and the empty path names that same key.
    auto read = getRegistryStringValue(key_, "", "here");
    ASSERT_TRUE(read.ok()) << read.error;
    EXPECT_EQ(read.value, "root value");
}

TEST_F(TestKey, SubkeysByIndex) {
    HKEY child = nullptr;
    for (const wchar_t* name : {L"alpha", L"beta"}) {
        ASSERT_EQ(RegCreateKeyExW(key_, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr), ERROR_SUCCESS);
        RegCloseKey(child);
    }
    auto key = os::RegKey::open(HKEY_CURRENT_USER, base::toWide(path_));
    ASSERT_TRUE(key.ok());
    std::vector<std::wstring> names;
    for (DWORD i = 0;; ++i) {
        auto name = key.value.subkeyName(i);
        if (!name.ok()) {
            EXPECT_EQ(name.error, ERROR_NO_MORE_ITEMS);
            break;
        }
        names.push_back(name.value);
    }
    EXPECT_EQ(names, (std::vector<std::wstring>{L"alpha", L"beta"}));
}

} // namespace
} // namespace kestrune::sysinfo
