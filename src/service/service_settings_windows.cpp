#include "service/service_settings_windows.h"

#include <sddl.h>

#include <cwchar>
#include <memory>
#include <vector>

#include "base/utf.h"
#include "os/error_text_windows.h"

namespace kestrune::service {
namespace {

constexpr const wchar_t* kSystemAndAdministratorsOnly = L"D:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)";

struct SecurityDescriptor {
    std::unique_ptr<void, decltype(&LocalFree)> owned{nullptr, &LocalFree};
    PSECURITY_DESCRIPTOR get() const { return owned.get(); }
};

base::Result<SecurityDescriptor> systemAndAdministratorsOnly() {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kSystemAndAdministratorsOnly, SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        return base::Error{os::windowsErrorText(GetLastError())};
    }
    SecurityDescriptor out;
    out.owned.reset(descriptor);
    return out;
}

base::Error settingsError(const char* what, LONG code) {
    return base::Error{std::string(what) + ", err = " + os::windowsErrorText(static_cast<DWORD>(code))};
}

std::wstring environmentBlock(const ServiceEnvironment& environment) {
    std::wstring block;
    for (const auto& [name, value] : environment) {
        block += base::toWide(name + "=" + value);
        block += L'\0';
    }
    block += L'\0';
    return block;
}

} // namespace

std::wstring serviceKeyPath(const std::string& serviceName) {
    return L"SYSTEM\\CurrentControlSet\\Services\\" + base::toWide(serviceName);
}

DWORD restrictToSystemAndAdministrators(HKEY key) {
    auto descriptor = systemAndAdministratorsOnly();
    if (!descriptor) {
        return ERROR_INVALID_SECURITY_DESCR;
    }
    return static_cast<DWORD>(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor->get()));
}

base::Result<os::RegKey> openSettingsKey(const std::string& serviceName, bool& created, const RestrictKey& restrict) {
    auto descriptor = systemAndAdministratorsOnly();
    if (!descriptor) {
        return base::Error{"failed creating env var registry key, err = " + descriptor.error()};
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor->get(), FALSE};
    auto key =
        os::RegKey::create(HKEY_LOCAL_MACHINE, serviceKeyPath(serviceName), KEY_ALL_ACCESS, &attributes, &created);
    if (!key.ok()) {
        return settingsError("failed creating env var registry key", key.error);
    }
    // A key that existed (the service's own, or one left behind) keeps the
    // list it had; it is restricted before anything is written to it. A new
    // one was created restricted, and restricting it again costs nothing.
    if (const DWORD restricted = restrict(key.value.get()); restricted != ERROR_SUCCESS) {
        if (created) {
            key.value = os::RegKey();
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, serviceKeyPath(serviceName).c_str());
            RegDeleteKeyW(HKEY_LOCAL_MACHINE, serviceKeyPath(serviceName).c_str());
        }
        return settingsError("failed restricting env var registry key", static_cast<LONG>(restricted));
    }
    return std::move(key.value);
}

base::Result<std::optional<ServiceEnvironment>> readServiceEnvironment(const std::string& serviceName) {
    const std::wstring path = serviceKeyPath(serviceName);
    DWORD bytes = 0;
    LONG status =
        RegGetValueW(HKEY_LOCAL_MACHINE, path.c_str(), L"Environment", RRF_RT_REG_MULTI_SZ, nullptr, nullptr, &bytes);
    if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) {
        return std::optional<ServiceEnvironment>();
    }
    if (status != ERROR_SUCCESS) {
        return settingsError("failed reading env var registry key", status);
    }
    std::vector<wchar_t> block(bytes / sizeof(wchar_t) + 2, L'\0');
    bytes = static_cast<DWORD>(block.size() * sizeof(wchar_t));
    status = RegGetValueW(HKEY_LOCAL_MACHINE, path.c_str(), L"Environment", RRF_RT_REG_MULTI_SZ, nullptr, block.data(),
                          &bytes);
    if (status != ERROR_SUCCESS) {
        return settingsError("failed reading env var registry key", status);
    }
    ServiceEnvironment environment;
    for (const wchar_t* at = block.data(); *at != L'\0'; at += std::wcslen(at) + 1) {
        const std::string entry = base::fromWide(at);
        if (const std::size_t equals = entry.find('='); equals != std::string::npos && equals > 0) {
            environment[entry.substr(0, equals)] = entry.substr(equals + 1);
        }
    }
    return std::optional<ServiceEnvironment>(std::move(environment));
}

base::Status writeServiceEnvironment(const std::string& serviceName, const ServiceEnvironment& environment,
                                     const RestrictKey& restrict) {
    bool created = false;
    auto key = openSettingsKey(serviceName, created, restrict);
    if (!key) {
        return base::Error{key.error()};
    }
    const std::wstring block = environmentBlock(environment);
    const LONG status =
        RegSetValueExW(key->get(), L"Environment", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(block.data()),
                       static_cast<DWORD>(block.size() * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS) {
        *key = os::RegKey();
        if (created) {
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, serviceKeyPath(serviceName).c_str());
            RegDeleteKeyW(HKEY_LOCAL_MACHINE, serviceKeyPath(serviceName).c_str());
        }
        return settingsError("failed setting env var registry key", status);
    }
    return {};
}

base::Status restoreServiceEnvironment(const std::string& serviceName,
                                       const std::optional<ServiceEnvironment>& previous) {
    if (previous) {
        return writeServiceEnvironment(serviceName, *previous);
    }
    auto key = os::RegKey::open(HKEY_LOCAL_MACHINE, serviceKeyPath(serviceName), KEY_SET_VALUE);
    if (!key.ok()) {
        return {};
    }
    const LONG status = RegDeleteValueW(key.value.get(), L"Environment");
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
        return settingsError("failed removing env var registry key", status);
    }
    return {};
}

} // namespace kestrune::service
