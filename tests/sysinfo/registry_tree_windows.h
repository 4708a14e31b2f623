/*
 * Lets a registry test build keys and values under a root named after the process and the running
 * test, addressing them by paths relative to it. The setters create the keys they need and funnel
 * into one writer, which closes its handle before returning. Keys locked by denyAll are
 * remembered, because the destructor has to unlock them before it deletes the tree. An instance
 * must be created while a test is running, since the name comes from the current test.
 */
#pragma once

// A registry tree of a test's own below HKEY_CURRENT_USER, removed with
// everything in it when the test ends.

#include <cstdint>
#include <string>
#include <vector>

#include <windows.h>

#include <gtest/gtest.h>

#include "base/utf.h"

namespace kestrune::sysinfo::regtest {

// Two instances in one test would get the same root, and the second constructor would wipe the
// first one's keys.
class RegistryTree {
public:
    RegistryTree() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root_ = std::string("Software\\KestruneTest-") + std::to_string(GetCurrentProcessId()) + "-" +
                info->test_suite_name() + "-" + info->name();
        // Clears what an earlier process with the same id may have left. The result is ignored, as
        // there is usually nothing to delete.
        RegDeleteTreeW(HKEY_CURRENT_USER, base::toWide(root_).c_str());
        createKey("");
    }
    ~RegistryTree() {
        for (const auto& relative : denied_) {
            setDacl(relative, nullptr);
        }
        RegDeleteTreeW(HKEY_CURRENT_USER, base::toWide(root_).c_str());
    }
    RegistryTree(const RegistryTree&) = delete;
    RegistryTree& operator=(const RegistryTree&) = delete;

    // The tree's own path below HKEY_CURRENT_USER, and a path inside it.
    const std::string& root() const { return root_; }
    std::string path(const std::string& relative) const { return relative.empty() ? root_ : root_ + "\\" + relative; }

    void createKey(const std::string& relative) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, base::toWide(path(relative)).c_str(), 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS)
            << relative;
        RegCloseKey(key);
    }

    void setValue(const std::string& relative, const std::string& name, DWORD type, const void* data,
                  std::size_t size) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, base::toWide(path(relative)).c_str(), 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS)
            << relative;
        // The result is kept and checked after the close, so a failed write does not leak the
        // handle.
        const LONG rc = RegSetValueExW(key, base::toWide(name).c_str(), 0, type, static_cast<const BYTE*>(data),
                                       static_cast<DWORD>(size));
        RegCloseKey(key);
        ASSERT_EQ(rc, ERROR_SUCCESS) << relative << " " << name;
    }

    void setString(const std::string& relative, const std::string& name, const std::string& text) {
        const std::wstring wide = base::toWide(text);
        setValue(relative, name, REG_SZ, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
    }

    void setBytes(const std::string& relative, const std::string& name, DWORD type,
                  const std::vector<std::uint8_t>& bytes) {
        setValue(relative, name, type, bytes.data(), bytes.size());
    }

    // Gives the key an empty access list, so opening it for reading fails with
    // ERROR_ACCESS_DENIED; the owner can still reset it, which the destructor
    // does before the tree is removed.
    void denyAll(const std::string& relative) {
        // An ACL with no entries grants nobody access, whereas the null one passed by the
        // destructor grants everyone full access.
        ACL empty;
        ASSERT_TRUE(InitializeAcl(&empty, sizeof empty, ACL_REVISION));
        setDacl(relative, &empty);
        denied_.push_back(relative);
    }

private:
    void setDacl(const std::string& relative, ACL* acl) {
        HKEY key = nullptr;
        // WRITE_DAC is requested alone because a key's owner is granted it even when the access
        // list is empty; asking for ordinary read access would fail on a locked key.
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, base::toWide(path(relative)).c_str(), 0, WRITE_DAC, &key),
                  ERROR_SUCCESS);
        SECURITY_DESCRIPTOR descriptor;
        InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
        SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE);
        const LONG rc = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &descriptor);
        RegCloseKey(key);
        ASSERT_EQ(rc, ERROR_SUCCESS);
    }

    std::string root_;
    std::vector<std::string> denied_;
};

} // namespace kestrune::sysinfo::regtest
