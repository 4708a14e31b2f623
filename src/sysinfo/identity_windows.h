#pragma once

// Thin wrappers over the remote-desktop session entry points, bound lazily
// from wtsapi32.dll. A missing entry point reads as ERROR_PROC_NOT_FOUND.

#include <cstdint>
#include <memory>

#include <windows.h>
#include <wtsapi32.h>

namespace kestrune::sysinfo {

// `_WTSUserName`: the session-information class that yields a session's user
// name.
inline constexpr int _WTSUserName = 5;
// The name format asked of GetComputerNameExW for the DNS domain.
inline constexpr int ComputerNameDnsDomainFormat = 2;

struct SessionList {
    WTS_SESSION_INFOW* sessionInfoPtr = nullptr;
    DWORD count = 0;
    DWORD error = ERROR_SUCCESS;
};

// Failure (a zero result) gives the thread's last error.
SessionList _WTSEnumerateSessions(HANDLE hServer, DWORD reserved, DWORD version);
DWORD _WTSQuerySessionInformation(HANDLE hServer, DWORD sessionID, int infoClass, LPWSTR* ppBuffer,
                                  DWORD* pBytesReturned);
void _WTSFreeMemory(void* ptr);

// Entry `index` of a session array as WTSEnumerateSessionsW (version 1)
// delivers it: 24-byte records.
const WTS_SESSION_INFOW* getSessionInfoPtr(const WTS_SESSION_INFOW* base, DWORD index);

// Memory handed out by the session entry points, freed with WTSFreeMemory.
struct WtsMemoryDeleter {
    void operator()(void* ptr) const { _WTSFreeMemory(ptr); }
};
template <class T>
using WtsMemory = std::unique_ptr<T, WtsMemoryDeleter>;

} // namespace kestrune::sysinfo
