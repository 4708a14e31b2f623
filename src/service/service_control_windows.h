#pragma once

// What install, uninstall and status ask of the service control manager and
// of the file system. Windows only.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <windows.h>

#include "base/result.h"
#include "os/handles_windows.h"

namespace kestrune::service {

struct ServiceConfig {
    std::wstring binaryPath;
    std::wstring displayName;
    DWORD startType = 0;
};

std::optional<ServiceConfig> readServiceConfig(SC_HANDLE service);

// The service's current state and process (SERVICE_STATUS_PROCESS).
std::optional<SERVICE_STATUS_PROCESS> serviceStatus(SC_HANDLE service);

// "running", "stopped", "start pending", ...
std::string serviceStateName(DWORD state);

// Asks a running service to stop and waits until it reports stopped and its
// process has ended (so its binary can be replaced), at most `limit`.
base::Status stopServiceAndWait(SC_HANDLE service, std::chrono::milliseconds limit);

// The settings a service manager keeps beside the command line: the
// description, a delayed automatic start, and restarts after a crash (10 s,
// 30 s, 60 s; the count resets after a day). An exit with an error status
// that the agent reported itself is not a crash: the stored settings are
// wrong, and restarting would only repeat it.
base::Status configureService(SC_HANDLE service, const std::string& description);

// Where install puts the binary: %ProgramFiles%\Kestrune\<file name>.
base::Result<std::wstring> installedBinaryPath(const std::wstring& fileName);

// Same file by full path, compared as Windows compares names.
bool samePath(const std::wstring& a, const std::wstring& b);

// The quoted command line of a binary: a space in the path cannot start
// another program.
std::wstring quotedCommandLine(const std::wstring& binary);

// The path inside a quoted command line ("C:\a b\x.exe" -> C:\a b\x.exe).
std::wstring unquotedBinary(const std::wstring& commandLine);

} // namespace kestrune::service
