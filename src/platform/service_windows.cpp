#include "platform/service.h"

#include <windows.h>

#include <sddl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/utf.h"

namespace kestrune::platform {
namespace {

struct ScHandleCloser {
    void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScHandleCloser>;

struct LocalFreer {
    void operator()(void* memory) const { LocalFree(memory); }
};

std::string errorText(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::unique_ptr<void, LocalFreer> owned(buffer);
    if (length == 0) {
        return "Errno " + std::to_string(code);
    }
    std::string text = base::fromWide(std::wstring_view(buffer, length));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

std::wstring serviceKeyPath(const std::string& name) {
    return L"SYSTEM\\CurrentControlSet\\Services\\" + base::toWide(name);
}

std::wstring eventSourceKeyPath(const std::string& name) {
    return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + base::toWide(name);
}

std::wstring executablePath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

// Only SYSTEM and Administrators may read the key: the stored environment
// holds the agent's access token.
DWORD restrictToSystemAndAdministrators(HKEY key) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)", SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        return GetLastError();
    }
    std::unique_ptr<void, LocalFreer> owned(descriptor);
    return static_cast<DWORD>(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor));
}

base::Status writeEnvironment(const ServiceRegistration& registration) {
    HKEY key = nullptr;
    LONG status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, serviceKeyPath(registration.name).c_str(), 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) {
        return base::Error{"failed creating env var registry key, err = " + errorText(static_cast<DWORD>(status))};
    }
    std::wstring block;
    for (const auto& [name, value] : registration.environment) {
        block += base::toWide(name + "=" + value);
        block += L'\0';
    }
    block += L'\0';
    status = RegSetValueExW(key, L"Environment", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(block.data()),
                            static_cast<DWORD>(block.size() * sizeof(wchar_t)));
    if (status == ERROR_SUCCESS) {
        status = static_cast<LONG>(restrictToSystemAndAdministrators(key));
    }
    const LONG closed = RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
        return base::Error{"failed setting env var registry key, err = " + errorText(static_cast<DWORD>(status))};
    }
    if (closed != ERROR_SUCCESS) {
        return base::Error{"failed closing env var registry key, err = " + errorText(static_cast<DWORD>(closed))};
    }
    return {};
}

base::Status setupEventLogSource(const std::string& name, const std::wstring& exe) {
    HKEY key = nullptr;
    LONG status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, eventSourceKeyPath(name).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                  nullptr, &key, nullptr);
    if (status == ERROR_SUCCESS) {
        const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
        status = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(exe.c_str()),
                                static_cast<DWORD>((exe.size() + 1) * sizeof(wchar_t)));
        if (status == ERROR_SUCCESS) {
            status = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                                    sizeof types);
        }
        RegCloseKey(key);
    }
    if (status != ERROR_SUCCESS) {
        return base::Error{"SetupEventLogSource() failed: " + errorText(static_cast<DWORD>(status))};
    }
    return {};
}

// State shared with the service control manager's callbacks, which take no
// context of ours beyond what RegisterServiceCtrlHandlerExW passes.
struct HostState {
    SERVICE_STATUS_HANDLE statusHandle = nullptr;
    // Guards `status`: the service thread, the control handler and a failing
    // agent thread all report.
    std::mutex statusMutex;
    SERVICE_STATUS status{};
    HANDLE stopEvent = nullptr;
    const std::function<void()>* start = nullptr;
    const std::function<void()>* stop = nullptr;
    std::wstring name;
};

HostState& hostState() {
    static HostState state;
    return state;
}

void reportStatus(DWORD state, DWORD accepted, DWORD exitCode = 0) {
    auto& host = hostState();
    std::lock_guard lock(host.statusMutex);
    // Stopped is final: a "running" that loses the race against a failing
    // start must not revive a service whose process is about to end.
    if (host.status.dwCurrentState == SERVICE_STOPPED) {
        return;
    }
    host.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    host.status.dwCurrentState = state;
    host.status.dwControlsAccepted = accepted;
    host.status.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    host.status.dwServiceSpecificExitCode = exitCode;
    host.status.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 3000;
    SetServiceStatus(host.statusHandle, &host.status);
}

DWORD WINAPI controlHandler(DWORD control, DWORD, void*, void*) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        reportStatus(SERVICE_STOP_PENDING, 0);
        SetEvent(hostState().stopEvent);
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE: {
        auto& host = hostState();
        std::lock_guard lock(host.statusMutex);
        SetServiceStatus(host.statusHandle, &host.status);
        return NO_ERROR;
    }
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
    auto& host = hostState();
    host.statusHandle = RegisterServiceCtrlHandlerExW(host.name.c_str(), controlHandler, nullptr);
    if (host.statusHandle == nullptr) {
        return;
    }
    reportStatus(SERVICE_START_PENDING, 0);
    (*host.start)();
    reportStatus(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    WaitForSingleObject(host.stopEvent, INFINITE);
    (*host.stop)();
    reportStatus(SERVICE_STOPPED, 0);
}

BOOL WINAPI consoleHandler(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        SetEvent(hostState().stopEvent);
        return TRUE;
    }
    return FALSE;
}

} // namespace

base::Status installService(const ServiceRegistration& registration) {
    if (base::Status written = writeEnvironment(registration); !written) {
        return written;
    }
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        return base::Error{errorText(GetLastError())};
    }
    const std::wstring name = base::toWide(registration.name);
    if (ScHandle existing(OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_STATUS)); existing) {
        return base::Error{"service " + registration.name + " already exists"};
    }
    const std::wstring exe = executablePath();
    const std::wstring commandLine = L"\"" + exe + L"\"";
    const std::wstring displayName = base::toWide(registration.displayName);
    ScHandle service(CreateServiceW(manager.get(), name.c_str(), displayName.c_str(), SERVICE_ALL_ACCESS,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                    commandLine.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service) {
        return base::Error{errorText(GetLastError())};
    }
    std::wstring description = base::toWide(registration.description);
    SERVICE_DESCRIPTIONW descriptionInfo{description.data()};
    if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &descriptionInfo)) {
        const DWORD error = GetLastError();
        DeleteService(service.get());
        return base::Error{errorText(error)};
    }
    if (base::Status source = setupEventLogSource(registration.name, exe); !source) {
        DeleteService(service.get());
        return source;
    }
    return {};
}

base::Status uninstallService(const ServiceRegistration& registration) {
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        return base::Error{errorText(GetLastError())};
    }
    ScHandle service(OpenServiceW(manager.get(), base::toWide(registration.name).c_str(), DELETE));
    if (!service) {
        return base::Error{"service " + registration.name + " is not installed"};
    }
    if (!DeleteService(service.get())) {
        return base::Error{errorText(GetLastError())};
    }
    const LONG status = RegDeleteKeyW(HKEY_LOCAL_MACHINE, eventSourceKeyPath(registration.name).c_str());
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
        return base::Error{"RemoveEventLogSource() failed: " + errorText(static_cast<DWORD>(status))};
    }
    return {};
}

base::Status runService(const ServiceRegistration& registration, const std::function<void()>& start,
                  const std::function<void()>& stop) {
    auto& host = hostState();
    host.name = base::toWide(registration.name);
    host.start = &start;
    host.stop = &stop;
    host.stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (host.stopEvent == nullptr) {
        return base::Error{errorText(GetLastError())};
    }
    SERVICE_TABLE_ENTRYW table[] = {{host.name.data(), serviceMain}, {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherW(table)) {
        return {};
    }
    const DWORD error = GetLastError();
    if (error != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
        return base::Error{errorText(error)};
    }
    // Not started by the service control manager: run until Ctrl+C/Break.
    return runInForeground(start, stop);
}

base::Status runInForeground(const std::function<void()>& start, const std::function<void()>& stop) {
    auto& host = hostState();
    if (host.stopEvent == nullptr) {
        host.stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (host.stopEvent == nullptr) {
            return base::Error{errorText(GetLastError())};
        }
    }
    SetConsoleCtrlHandler(consoleHandler, TRUE);
    start();
    WaitForSingleObject(host.stopEvent, INFINITE);
    stop();
    return {};
}

void exitProcess(int code) {
    // A service that ends on a failure tells the service control manager
    // why before it goes; otherwise the manager may keep showing it as
    // running (Wine's does) and only a restart of the manager clears it.
    if (code != 0 && hostState().statusHandle != nullptr) {
        reportStatus(SERVICE_STOPPED, 0, static_cast<DWORD>(code));
    }
    std::fflush(stdout);
    std::_Exit(code);
}

} // namespace kestrune::platform
