/*
 * Queries, stops and configures a service through a handle the caller opened and still has to
 * close, and builds the paths and command lines used to register it. No state is kept between
 * calls. The query functions turn a failed call into nullopt, while those that change something
 * return an error text. stopServiceAndWait relies on serviceStatus both for its first look and for
 * its polling.
 */
#include "service/service_control_windows.h"

#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <thread>
#include <vector>

#include "base/utf.h"
#include "os/error_text_windows.h"

namespace kestrune::service {

std::optional<ServiceConfig> readServiceConfig(SC_HANDLE service) {
    DWORD needed = 0;
    // With no buffer this call fails and only reports the bytes needed; 0 means it failed for
    // another reason, such as a handle without the right to query.
    QueryServiceConfigW(service, nullptr, 0, &needed);
    if (needed == 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> buffer(needed);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!QueryServiceConfigW(service, config, needed, &needed)) {
        return std::nullopt;
    }
    // The strings lie inside buffer, so they are copied into the result before it is freed.
    return ServiceConfig{config->lpBinaryPathName ? config->lpBinaryPathName : L"",
                         config->lpDisplayName ? config->lpDisplayName : L"", config->dwStartType};
}

std::optional<SERVICE_STATUS_PROCESS> serviceStatus(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                              &needed)) {
        return std::nullopt;
    }
    return status;
}

std::string serviceStateName(DWORD state) {
    switch (state) {
    case SERVICE_STOPPED:
        return "stopped";
    case SERVICE_START_PENDING:
        return "start pending";
    case SERVICE_STOP_PENDING:
        return "stop pending";
    case SERVICE_RUNNING:
        return "running";
    case SERVICE_CONTINUE_PENDING:
        return "continue pending";
    case SERVICE_PAUSE_PENDING:
        return "pause pending";
    case SERVICE_PAUSED:
        return "paused";
    default:
        return "state " + std::to_string(state);
    }
}

base::Status stopServiceAndWait(SC_HANDLE service, std::chrono::milliseconds limit) {
    auto status = serviceStatus(service);
    if (!status) {
        return base::Error{"cannot query the service: " + os::windowsErrorText(GetLastError())};
    }
    if (status->dwCurrentState == SERVICE_STOPPED) {
        return {};
    }
    // Held before the stop, so the wait below is for this very process even
    // if the manager reuses nothing of it.
    const HANDLE process = status->dwProcessId != 0 ? OpenProcess(SYNCHRONIZE, FALSE, status->dwProcessId) : nullptr;
    const os::UniqueHandle ownedProcess(process);
    SERVICE_STATUS ignored{};
    // A service already stopping gets no second request, only the wait. One that ended between the
    // query and this call reports not active, which is the result wanted.
    if (status->dwCurrentState != SERVICE_STOP_PENDING && !ControlService(service, SERVICE_CONTROL_STOP, &ignored)) {
        const DWORD error = GetLastError();
        if (error != ERROR_SERVICE_NOT_ACTIVE) {
            return base::Error{"cannot stop the service: " + os::windowsErrorText(error)};
        }
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // A failed query does not end the loop: it is retried every 50 ms until the limit passes.
        status = serviceStatus(service);
        if (status && status->dwCurrentState == SERVICE_STOPPED) {
            break;
        }
        if (std::chrono::steady_clock::now() > until) {
            return base::Error{"the service did not stop within " +
                               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s"};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (process != nullptr) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // The manager can report stopped while the process is still exiting and holding its binary
        // open. The wait gets what is left of the limit, but at least a second: with a limit of 30
        // s and a stop after 12 s it is 18000 ms, after 29.8 s it is 1000 ms.
        WaitForSingleObject(process, static_cast<DWORD>(std::max<long long>(left.count(), 1000)));
    }
    return {};
}

base::Status configureService(SC_HANDLE service, const std::string& description) {
    // A local copy, because the structure takes a pointer to writable text.
    std::wstring text = base::toWide(description);
    SERVICE_DESCRIPTIONW descriptionInfo{text.data()};
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &descriptionInfo)) {
        return base::Error{os::windowsErrorText(GetLastError())};
    }
    SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
    // A manager that does not know the setting (Wine's) starts the service
    // at boot all the same, only not delayed.
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed) &&
        GetLastError() != ERROR_INVALID_LEVEL) {
        return base::Error{"cannot set a delayed start: " + os::windowsErrorText(GetLastError())};
    }
    // Delays in milliseconds, one entry for each crash in a row; the manager repeats the last for
    // later ones, so a fourth crash also waits 60 s. The reset period below is in seconds.
    SC_ACTION actions[] = {{SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 30000}, {SC_ACTION_RESTART, 60000}};
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = 24 * 60 * 60;
    failure.cActions = static_cast<DWORD>(std::size(actions));
    failure.lpsaActions = actions;
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
        return base::Error{"cannot set the recovery actions: " + os::windowsErrorText(GetLastError())};
    }
    return {};
}

base::Result<std::wstring> installedBinaryPath(const std::wstring& fileName) {
    wchar_t* folder = nullptr;
    const HRESULT result = SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &folder);
    // The folder text must be freed with CoTaskMemFree whether or not the call succeeded, so it is
    // owned before the result is checked.
    const std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> owned(folder, &CoTaskMemFree);
    if (FAILED(result) || folder == nullptr) {
        return base::Error{"cannot find the Program Files folder: " +
                           os::windowsErrorText(static_cast<DWORD>(HRESULT_CODE(result)))};
    }
    return std::wstring(folder) + L"\\Kestrune\\" + fileName;
}

bool samePath(const std::wstring& a, const std::wstring& b) {
    const auto full = [](const std::wstring& path) {
        // Asked without a buffer, GetFullPathNameW returns the length with the terminator; the
        // second call returns it without, and resize trims to that. If the path cannot be resolved
        // the length is 0 and the path is compared as given.
        std::wstring out(GetFullPathNameW(path.c_str(), 0, nullptr, nullptr) + 1, L'\0');
        const DWORD length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
        out.resize(length);
        return out.empty() ? path : out;
    };
    // The TRUE ignores case, by ordinal rules that do not depend on the user's locale.
    return CompareStringOrdinal(full(a).c_str(), -1, full(b).c_str(), -1, TRUE) == CSTR_EQUAL;
}

std::wstring quotedCommandLine(const std::wstring& binary) { return L"\"" + binary + L"\""; }

std::wstring unquotedBinary(const std::wstring& commandLine) {
    if (commandLine.size() >= 2 && commandLine.front() == L'"') {
        const std::size_t close = commandLine.find(L'"', 1);
        // For "C:\x.exe" in quotes the closing quote is at index 9, so 8 characters are taken from
        // index 1. Anything after that quote is dropped; without a closing quote the rest of the
        // text is the path.
        return commandLine.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1);
    }
    return commandLine;
}

} // namespace kestrune::service
