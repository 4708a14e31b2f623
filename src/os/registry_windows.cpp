#include "os/registry_windows.h"

#include <utility>

#include "base/utf.h"

namespace kestrune::os {

RegKey::~RegKey() {
    if (key_ != nullptr) {
        RegCloseKey(key_);
    }
}

RegKey::RegKey(RegKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}

RegKey& RegKey::operator=(RegKey&& other) noexcept {
    if (this != &other) {
        if (key_ != nullptr) {
            RegCloseKey(key_);
        }
        key_ = std::exchange(other.key_, nullptr);
    }
    return *this;
}

RegRead<RegKey> RegKey::create(HKEY root, std::wstring_view path, REGSAM access, SECURITY_ATTRIBUTES* security,
                               bool* created) {
    const std::wstring subkey(path);
    HKEY key = nullptr;
    DWORD disposition = 0;
    const LONG rc = RegCreateKeyExW(root, subkey.c_str(), 0, nullptr, 0, access, security, &key, &disposition);
    RegRead<RegKey> out;
    if (rc != ERROR_SUCCESS) {
        out.error = rc;
        return out;
    }
    if (created != nullptr) {
        *created = disposition == REG_CREATED_NEW_KEY;
    }
    out.value = RegKey(key);
    return out;
}

RegRead<RegKey> RegKey::open(HKEY root, std::wstring_view path, REGSAM access) {
    const std::wstring subkey(path);
    HKEY key = nullptr;
    const LONG rc = RegOpenKeyExW(root, subkey.c_str(), 0, access, &key);
    RegRead<RegKey> out;
    if (rc != ERROR_SUCCESS) {
        out.error = rc;
        return out;
    }
    out.value = RegKey(key);
    return out;
}

RegRead<std::vector<std::uint8_t>> RegKey::queryBytes(std::wstring_view valueName, DWORD capacity, DWORD* type) const {
    RegRead<std::vector<std::uint8_t>> out;
    const std::wstring name(valueName);
    std::vector<std::uint8_t> buffer(capacity);
    DWORD size = capacity;
    DWORD valueType = 0;
    const LONG rc = RegQueryValueExW(key_, name.c_str(), nullptr, &valueType, buffer.data(), &size);
    if (rc != ERROR_SUCCESS) {
        out.error = rc;
        return out;
    }
    buffer.resize(size < capacity ? size : capacity);
    out.value = std::move(buffer);
    if (type != nullptr) {
        *type = valueType;
    }
    return out;
}

RegRead<DWORD> RegKey::queryDword(std::wstring_view valueName) const {
    RegRead<DWORD> out;
    DWORD type = 0;
    auto bytes = queryBytes(valueName, sizeof(DWORD), &type);
    if (!bytes.ok()) {
        out.error = bytes.error;
        return out;
    }
    if (type != REG_DWORD || bytes.value.size() != sizeof(DWORD)) {
        out.error = ERROR_INVALID_DATA;
        return out;
    }
    out.value = static_cast<DWORD>(bytes.value[0]) | static_cast<DWORD>(bytes.value[1]) << 8 |
                static_cast<DWORD>(bytes.value[2]) << 16 | static_cast<DWORD>(bytes.value[3]) << 24;
    return out;
}

RegRead<std::wstring> RegKey::subkeyName(DWORD index) const {
    RegRead<std::wstring> out;
    wchar_t name[256];
    DWORD length = 256;
    const LONG rc = RegEnumKeyExW(key_, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) {
        out.error = rc;
        return out;
    }
    out.value.assign(name, length);
    return out;
}

std::string registryBytesToText(const std::vector<std::uint8_t>& bytes) {
    std::u16string units;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const char16_t unit = static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
        if (unit == 0) {
            break;
        }
        units += unit;
    }
    return base::utf16ToUtf8(units);
}

} // namespace kestrune::os
