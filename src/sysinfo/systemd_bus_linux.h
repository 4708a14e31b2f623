#pragma once

// What the service manager itself knows, asked over D-Bus: the units it has
// loaded with their current state, and the state of every unit file. Only
// the service manager can tell whether a service runs; the unit files alone
// cannot.

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/result.h"

namespace kestrune::sysinfo {

struct BusUnit {
    std::string name;        // "ssh.service"
    std::string description; // specifiers already expanded
    std::string loadState;   // "loaded", "not-found", "masked", ...
    std::string activeState; // "active", "inactive", "failed", "activating", ...
    std::string subState;    // "running", "exited", "dead", ...
};

struct ServiceManagerState {
    std::vector<BusUnit> units;
    // Unit name -> its unit file state ("enabled", "static", "masked", ...).
    std::map<std::string, std::string> unitFileStates;
};

// The bus systemd listens on: DBUS_SYSTEM_BUS_ADDRESS when set, else the
// well-known system bus socket; empty when neither exists, which is the
// usual case in a container.
std::string systemBusAddress();

// Asks org.freedesktop.systemd1 on the bus at `address` (a D-Bus address,
// "unix:path=...") for ListUnits and ListUnitFiles, each call limited to
// `timeout`. libsystemd is loaded on first use, so an agent on a machine
// without it still starts; the error then says so.
base::Result<ServiceManagerState> queryServiceManager(const std::string& address, std::chrono::milliseconds timeout);

} // namespace kestrune::sysinfo
