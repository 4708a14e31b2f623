#pragma once

// The services of a Linux machine from systemd's unit files, read below a
// root folder so tests can point the reader at a fixture tree.

#include <vector>

#include "base/result.h"
#include "protocol/types.h"
#include "sysinfo/files_linux.h"
#include "sysinfo/systemd_bus_linux.h"

namespace kestrune::sysinfo {

// Every service unit the unit folders define (templates only through the
// instances their ".wants" links name), sorted by name. Without the service
// manager the state of a unit is not known: the status is "unknown". The
// start mode follows the unit file state: enabled (a link in a ".wants" or
// ".requires" folder, or an alias link, under etc or run) is "automatic",
// masked (a link to /dev/null) is "disabled", anything else "manual". An
// error when none of the unit folders exists.
base::Result<std::vector<protocol::SystemReportSvc>> servicesFromUnitFiles(const FsPath& root);

// The record's status for a unit's active and sub state: "running" while
// active (a finished one-shot, active but "exited", is "stopped"), "stopped"
// when inactive or failed, "start_pending" and "stop_pending" in between,
// "unknown" for anything else.
std::string serviceStatusOf(const std::string& activeState, const std::string& subState);

// The record's start mode for a unit file state: enabled is "automatic",
// masked "disabled", the states of a unit that starts only when asked or
// pulled in (static, disabled, indirect, linked, alias, generated, transient)
// "manual", anything else "unknown".
std::string startupTypeOf(const std::string& unitFileState);

// The unit-file listing corrected by what the service manager knows: the
// status of every service (a listed service that is not loaded is
// "stopped"), the manager's start mode and description, and the services it
// has loaded that no unit folder holds (generated, transient). Sorted by
// name.
std::vector<protocol::SystemReportSvc> withServiceManagerState(std::vector<protocol::SystemReportSvc> fromFiles,
                                                               const ServiceManagerState& manager);

// The unit files of `root`, and on top the service manager at the D-Bus
// address `bus` when one is given. A manager that cannot be asked is logged
// in one line and leaves the unit files' view (every status "unknown"); no
// unit folder at all is logged and an error.
base::Result<std::vector<protocol::SystemReportSvc>> servicesUnder(const FsPath& root, const std::string& bus);

} // namespace kestrune::sysinfo
