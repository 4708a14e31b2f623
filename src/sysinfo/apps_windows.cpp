#include "sysinfo/apps_windows.h"

#include "os/registry_windows.h"
#include "base/utf.h"
#include "sysinfo/apps.h"
#include "sysinfo/collectors.h"

namespace kestrune::sysinfo {
namespace {

constexpr DWORD kValueLimit = 1024;

} // namespace

std::vector<UninstallSource> registryPaths() {
    return {
        {HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
        {HKEY_LOCAL_MACHINE, "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
        {HKEY_CURRENT_USER, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
    };
}

std::string readRegStringValue(HKEY key, std::string_view name) {
    DWORD size = kValueLimit;
    wchar_t buffer[kValueLimit / sizeof(wchar_t)];
    const std::wstring wideName = base::toWide(name);
    if (RegQueryValueExW(key, wideName.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size) !=
        ERROR_SUCCESS) {
        return {};
    }
    std::size_t count = size / sizeof(wchar_t);
    if (count > kValueLimit / sizeof(wchar_t)) {
        count = kValueLimit / sizeof(wchar_t);
    }
    std::size_t length = 0;
    while (length < count && buffer[length] != L'\0') {
        ++length;
    }
    return base::fromWide(std::wstring_view(buffer, length));
}

std::vector<protocol::SystemReportApp> readUninstallKey(HKEY root, std::string_view path) {
    std::vector<protocol::SystemReportApp> entries;
    const std::wstring widePath = base::toWide(path);
    auto source = os::RegKey::open(root, widePath);
    if (!source.ok()) {
        return entries;
    }
    for (DWORD index = 0;; ++index) {
        auto name = source.value.subkeyName(index);
        if (!name.ok()) {
            break;
        }
        // Opened below the root by full path, as the source key itself was.
        auto subkey = os::RegKey::open(root, widePath + L"\\" + name.value);
        if (!subkey.ok()) {
            continue;
        }
        const HKEY key = subkey.value.get();
        protocol::SystemReportApp app;
        app.Name = readRegStringValue(key, "DisplayName");
        app.Version = readRegStringValue(key, "DisplayVersion");
        app.Publisher = readRegStringValue(key, "Publisher");
        app.InstallDate = readRegStringValue(key, "InstallDate");
        app.InstallLocation = readRegStringValue(key, "InstallLocation");
        entries.push_back(std::move(app));
    }
    return entries;
}

std::optional<std::vector<protocol::SystemReportApp>>
collectApplicationsFrom(const std::vector<UninstallSource>& sources) {
    std::vector<std::vector<protocol::SystemReportApp>> lists;
    lists.reserve(sources.size());
    for (const auto& source : sources) {
        lists.push_back(readUninstallKey(source.root, source.path));
    }
    return mergeApplications(lists);
}

base::Result<std::vector<protocol::SystemReportApp>> readApplications() {
    auto list = collectApplicationsFrom(registryPaths());
    // The report writes an absent list as null, the same as a failed read, so
    // "nothing installed" travels through the error side of the result.
    if (!list) {
        return base::Error{"sysinfo: no applications recorded"};
    }
    return std::move(*list);
}

} // namespace kestrune::sysinfo
