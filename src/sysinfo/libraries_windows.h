#pragma once

// The system libraries the inventory binds by name, shared by the collectors
// that need them (GetSystemFirmwareTable comes from libkernel32 as well).

#include "os/system_library_windows.h"

namespace kestrune::sysinfo {

extern platform::SystemLibrary libkernel32;
extern platform::SystemLibrary libnetapi32;
extern platform::SystemLibrary libwtsapi32;

extern platform::SystemProc procGetComputerNameExW;
extern platform::SystemProc procNetGetJoinInformation;
extern platform::SystemProc procNetApiBufferFree;
extern platform::SystemProc procWTSEnumerateSessionsW;
extern platform::SystemProc procWTSQuerySessionInformationW;
extern platform::SystemProc procWTSFreeMemory;

} // namespace kestrune::sysinfo
