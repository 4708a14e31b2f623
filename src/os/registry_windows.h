#pragma once

// Owned registry keys and the raw value reads the inventory builds on.
// Windows only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <windows.h>

namespace kestrune::os {

// KEY_READ in the 64-bit view, so a 32-bit build would still see the native
// keys.
inline constexpr REGSAM kRegistryRead64 = KEY_READ | KEY_WOW64_64KEY;

// A value read or the system error code that stopped it (ERROR_SUCCESS on
// success).
template <class T>
struct RegRead {
    T value{};
    LONG error = ERROR_SUCCESS;
    bool ok() const { return error == ERROR_SUCCESS; }
};

// An open registry key, closed when it goes out of scope. Move-only.
class RegKey {
public:
    RegKey() = default;
    ~RegKey();
    RegKey(RegKey&& other) noexcept;
    RegKey& operator=(RegKey&& other) noexcept;
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;

    // RegOpenKeyExW with options 0. An empty path opens `root` itself again.
    [[nodiscard]] static RegRead<RegKey> open(HKEY root, std::wstring_view path, REGSAM access = kRegistryRead64);
    // RegCreateKeyExW: a new key gets `security` as it is created, so no
    // moment exists in which it carries the parent's inherited access list.
    // `created` says whether the key is new.
    [[nodiscard]] static RegRead<RegKey> create(HKEY root, std::wstring_view path, REGSAM access,
                                                SECURITY_ATTRIBUTES* security, bool* created);

    HKEY get() const { return key_; }
    explicit operator bool() const { return key_ != nullptr; }

    // One RegQueryValueExW into a buffer declared as `capacity` bytes: a value
    // larger than that fails with ERROR_MORE_DATA, never retried. The bytes
    // returned are the ones the call wrote back.
    [[nodiscard]] RegRead<std::vector<std::uint8_t>> queryBytes(std::wstring_view valueName, DWORD capacity,
                                                                DWORD* type = nullptr) const;
    // A REG_DWORD value.
    [[nodiscard]] RegRead<DWORD> queryDword(std::wstring_view valueName) const;
    // The name of subkey `index` (RegEnumKeyExW with a 256-unit name buffer);
    // ERROR_NO_MORE_ITEMS past the end.
    [[nodiscard]] RegRead<std::wstring> subkeyName(DWORD index) const;

private:
    explicit RegKey(HKEY key) : key_(key) {}
    HKEY key_ = nullptr;
};

// UTF-16 units of a registry buffer up to the first zero unit (or its end),
// as UTF-8. An odd trailing byte is dropped.
std::string registryBytesToText(const std::vector<std::uint8_t>& bytes);

} // namespace kestrune::os
