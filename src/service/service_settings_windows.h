#pragma once

// The settings a Windows service runs with: the `Environment` value of its
// key (HKLM\SYSTEM\CurrentControlSet\Services\<name>), which the service
// control manager hands to the service's process. It holds the agent's
// token, so the key is readable only by SYSTEM and Administrators, from the
// moment it exists. Windows only.

#include <functional>
#include <map>
#include <optional>
#include <string>

#include <windows.h>

#include "base/result.h"
#include "os/registry_windows.h"

namespace kestrune::service {

using ServiceEnvironment = std::map<std::string, std::string>;

std::wstring serviceKeyPath(const std::string& serviceName);

// Sets the key's access list to SYSTEM and Administrators only, inheriting
// nothing; returns the system error code (ERROR_SUCCESS on success).
using RestrictKey = std::function<DWORD(HKEY)>;
DWORD restrictToSystemAndAdministrators(HKEY key);

// Opens the service's key for writing, creating it with the restricted access
// list when it is absent and restricting an existing one before anything is
// written to it. `created` says whether the key is new.
base::Result<os::RegKey> openSettingsKey(const std::string& serviceName, bool& created,
                                         const RestrictKey& restrict = restrictToSystemAndAdministrators);

// The stored settings; nullopt when the key or the value is absent.
base::Result<std::optional<ServiceEnvironment>> readServiceEnvironment(const std::string& serviceName);

// Replaces the stored settings. On any failure the key is as it was: a key
// this call created is removed again, so no token stays behind.
base::Status writeServiceEnvironment(const std::string& serviceName, const ServiceEnvironment& environment,
                                     const RestrictKey& restrict = restrictToSystemAndAdministrators);

// Restores what readServiceEnvironment returned: the value as it was, or no
// value when there was none.
base::Status restoreServiceEnvironment(const std::string& serviceName,
                                       const std::optional<ServiceEnvironment>& previous);

} // namespace kestrune::service
