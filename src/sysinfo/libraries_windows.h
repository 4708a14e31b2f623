#pragma once

// The system libraries the inventory binds by name, shared by the collectors
// that need them (GetSystemFirmwareTable comes from libkernel32 as well).

#include "os/system_library_windows.h"

namespace kestrune::sysinfo {

extern os::SystemLibrary libkernel32;
extern os::SystemLibrary libnetapi32;
extern os::SystemLibrary libwtsapi32;

extern os::SystemProc procGetComputerNameExW;
extern os::SystemProc procNetGetJoinInformation;
extern os::SystemProc procNetApiBufferFree;
extern os::SystemProc procWTSEnumerateSessionsW;
extern os::SystemProc procWTSQuerySessionInformationW;
extern os::SystemProc procWTSFreeMemory;

} // namespace kestrune::sysinfo
