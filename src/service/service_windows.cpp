#include "service/service.h"

#include <windows.h>

#include <sddl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/utf.h"
#include "os/error_text_windows.h"
#include "service/event_log_windows.h"
#include "service/service_control_windows.h"
#include "service/service_settings_windows.h"

namespace kestrune::service {
namespace {

std::string errorText(DWORD code) { return os::windowsErrorText(code); }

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
    std::unique_ptr<EventLogForwarding> eventLog;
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
    // Started by the service manager, nobody reads standard error: every line
    // also goes to the Application log, where administrators look.
    host.eventLog = EventLogForwarding::open(base::fromWide(host.name));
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

base::Result<std::optional<std::map<std::string, std::string>>>
installedEnvironment(const ServiceRegistration& registration) {
    os::ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) {
        return base::Error{errorText(GetLastError())};
    }
    os::ScHandle service(OpenServiceW(manager.get(), base::toWide(registration.name).c_str(), SERVICE_QUERY_STATUS));
    if (!service) {
        return std::optional<std::map<std::string, std::string>>();
    }
    auto stored = readServiceEnvironment(registration.name);
    if (!stored) {
        return base::Error{stored.error()};
    }
    return std::optional<ServiceEnvironment>(stored->value_or(ServiceEnvironment{}));
}

namespace {

constexpr auto kStopLimit = std::chrono::seconds(30);

// Puts this executable where the service will run it from, unless it runs
// from there already. Returns that path; `copied` says whether a file was
// written (and what to undo on a later failure).
base::Result<std::wstring> placeBinary(bool& copied) {
    copied = false;
    const std::wstring self = executablePath();
    const std::size_t slash = self.find_last_of(L"\\/");
    auto target = installedBinaryPath(slash == std::wstring::npos ? self : self.substr(slash + 1));
    if (!target) {
        return base::Error{target.error()};
    }
    if (samePath(self, *target)) {
        return *target;
    }
    const std::wstring folder = target->substr(0, target->find_last_of(L'\\'));
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return base::Error{"cannot create " + base::fromWide(folder) + ": " + errorText(GetLastError())};
    }
    if (!CopyFileW(self.c_str(), target->c_str(), FALSE)) {
        return base::Error{"cannot copy the agent to " + base::fromWide(*target) + ": " + errorText(GetLastError())};
    }
    copied = true;
    return *target;
}

// Takes back what a failed fresh install wrote.
void undoFreshInstall(const ServiceRegistration& registration, SC_HANDLE service, const std::wstring& binary,
                      bool copied) {
    if (service != nullptr) {
        DeleteService(service);
    }
    (void)restoreServiceEnvironment(registration.name, std::nullopt);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, serviceKeyPath(registration.name).c_str());
    (void)removeEventSource(registration.name);
    if (copied) {
        DeleteFileW(binary.c_str());
        RemoveDirectoryW(binary.substr(0, binary.find_last_of(L'\\')).c_str());
    }
}

base::Result<InstallOutcome> installFresh(const ServiceRegistration& registration, SC_HANDLE manager) {
    bool copied = false;
    auto binary = placeBinary(copied);
    if (!binary) {
        return base::Error{binary.error()};
    }
    // The settings first, in a key that is restricted from its creation, so
    // the token is never readable by others, not even for a moment.
    if (base::Status written = writeServiceEnvironment(registration.name, registration.environment); !written) {
        undoFreshInstall(registration, nullptr, *binary, copied);
        return base::Error{written.error()};
    }
    const std::wstring name = base::toWide(registration.name);
    const std::wstring displayName = base::toWide(registration.displayName);
    os::ScHandle service(CreateServiceW(
        manager, name.c_str(), displayName.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
        SERVICE_ERROR_NORMAL, quotedCommandLine(*binary).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service) {
        const DWORD error = GetLastError();
        undoFreshInstall(registration, nullptr, *binary, copied);
        return base::Error{errorText(error)};
    }
    base::Status configured = configureService(service.get(), registration.description);
    if (configured) {
        configured = registerEventSource(registration.name, *binary);
    }
    if (!configured) {
        undoFreshInstall(registration, service.get(), *binary, copied);
        return base::Error{configured.error()};
    }
    return InstallOutcome::installed;
}

// Over an existing registration: stop it, replace the binary, the settings and
// the start settings, and start it again if it ran. What fails before the
// binary is replaced puts the settings back as they were.
base::Result<InstallOutcome> installOver(const ServiceRegistration& registration, SC_HANDLE service) {
    const auto before = serviceStatus(service);
    const bool wasRunning = before && before->dwCurrentState != SERVICE_STOPPED;
    auto previous = readServiceEnvironment(registration.name);
    if (!previous) {
        return base::Error{previous.error()};
    }
    if (wasRunning) {
        if (base::Status stopped = stopServiceAndWait(service, kStopLimit); !stopped) {
            return base::Error{stopped.error()};
        }
    }
    const auto restart = [&] {
        if (wasRunning) {
            StartServiceW(service, 0, nullptr);
        }
    };
    if (base::Status written = writeServiceEnvironment(registration.name, registration.environment); !written) {
        restart();
        return base::Error{written.error()};
    }
    bool copied = false;
    auto binary = placeBinary(copied);
    if (!binary) {
        (void)restoreServiceEnvironment(registration.name, *previous);
        restart();
        return base::Error{binary.error()};
    }
    const std::wstring displayName = base::toWide(registration.displayName);
    base::Status configured;
    if (!ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE,
                              quotedCommandLine(*binary).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                              displayName.c_str())) {
        configured = base::Error{errorText(GetLastError())};
    }
    if (configured) {
        configured = configureService(service, registration.description);
    }
    if (configured) {
        configured = registerEventSource(registration.name, *binary);
    }
    if (!configured) {
        (void)restoreServiceEnvironment(registration.name, *previous);
        restart();
        return base::Error{configured.error()};
    }
    if (wasRunning && !StartServiceW(service, 0, nullptr)) {
        return base::Error{"updated, but the service did not start again: " + errorText(GetLastError())};
    }
    return InstallOutcome::updated;
}

} // namespace

base::Result<InstallOutcome> installService(const ServiceRegistration& registration) {
    os::ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        return base::Error{errorText(GetLastError())};
    }
    const std::wstring name = base::toWide(registration.name);
    if (os::ScHandle existing(OpenServiceW(manager.get(), name.c_str(), SERVICE_ALL_ACCESS)); existing) {
        return installOver(registration, existing.get());
    }
    return installFresh(registration, manager.get());
}

base::Status uninstallService(const ServiceRegistration& registration) {
    os::ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        return base::Error{errorText(GetLastError())};
    }
    os::ScHandle service(OpenServiceW(manager.get(), base::toWide(registration.name).c_str(),
                                      DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
    if (!service) {
        return base::Error{"service " + registration.name + " is not installed"};
    }
    const auto config = readServiceConfig(service.get());
    if (base::Status stopped = stopServiceAndWait(service.get(), kStopLimit); !stopped) {
        return stopped;
    }
    // The token goes first: a deletion the manager completes only later
    // (while something holds the service open) must not leave it behind.
    if (base::Status removed = restoreServiceEnvironment(registration.name, std::nullopt); !removed) {
        return removed;
    }
    if (!DeleteService(service.get())) {
        return base::Error{errorText(GetLastError())};
    }
    if (base::Status removed = removeEventSource(registration.name); !removed) {
        return removed;
    }
    // The copy install made goes too, unless this very process runs it (an
    // installer's own removal, which deletes its files itself).
    const std::wstring binary = config ? unquotedBinary(config->binaryPath) : std::wstring();
    const std::size_t slash = binary.find_last_of(L'\\');
    auto placed = installedBinaryPath(slash == std::wstring::npos ? binary : binary.substr(slash + 1));
    if (!binary.empty() && placed && samePath(binary, *placed) && !samePath(binary, executablePath())) {
        DeleteFileW(binary.c_str());
        RemoveDirectoryW(binary.substr(0, slash).c_str());
    }
    return {};
}

base::Result<ServiceState> queryService(const ServiceRegistration& registration) {
    os::ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) {
        return base::Error{errorText(GetLastError())};
    }
    os::ScHandle service(OpenServiceW(manager.get(), base::toWide(registration.name).c_str(),
                                      SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
    ServiceState state;
    if (!service) {
        return state;
    }
    state.installed = true;
    if (const auto config = readServiceConfig(service.get())) {
        state.binaryPath = base::fromWide(unquotedBinary(config->binaryPath));
    }
    if (const auto status = serviceStatus(service.get())) {
        state.state = serviceStateName(status->dwCurrentState);
        state.running = status->dwCurrentState == SERVICE_RUNNING;
        state.processId = status->dwProcessId;
    }
    return state;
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

} // namespace kestrune::service
