#pragma once

// Operating-system and hardware identity read from the registry. Every
// reader takes the key it reads, so tests can point it at a key of their
// own; the collectors pass the system's keys. Windows only.

#include <string>

#include <windows.h>

#include "host/host_info.h"
#include "base/result.h"
#include "protocol/types.h"

namespace kestrune::sysinfo {

struct RegistryLocation {
    HKEY root = HKEY_LOCAL_MACHINE;
    std::string path;
};

RegistryLocation currentVersionKey();    // SOFTWARE\Microsoft\Windows NT\CurrentVersion
RegistryLocation centralProcessorKey();  // HARDWARE\DESCRIPTION\System\CentralProcessor\0
RegistryLocation systemInformationKey(); // SYSTEM\CurrentControlSet\Control\SystemInformation

// %SystemRoot%, or "C:\Windows" when unset or empty.
std::string getOSRoot();
std::string getOSInstallDate(const RegistryLocation& key = currentVersionKey());
std::string getProductID(const RegistryLocation& key = currentVersionKey());
std::string getWindowsProductKey(const RegistryLocation& key = currentVersionKey());
// "ProductName DisplayVersion", the product name alone, the display version
// alone, or %OS% when neither value can be read.
std::string getWindowsProductName(const RegistryLocation& key = currentVersionKey());

// The OS record from a host-information query's outcome and the
// current-version key.
protocol::SystemReportOS osFrom(const base::Result<host::HostSummary>& summary, const RegistryLocation& key);

// "ProcessorNameString" without surrounding white space; empty when unreadable.
std::string getCPUNameFromRegistry(const RegistryLocation& key = centralProcessorKey());

protocol::SystemReportMotherboard motherboardFrom(const RegistryLocation& key);

} // namespace kestrune::sysinfo
