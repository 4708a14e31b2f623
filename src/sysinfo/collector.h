#pragma once

#include "protocol/types.h"

namespace kestrune::sysinfo {

// A complete inventory of the machine. Never fails (collectors give their
// fallback values), may take seconds, and may run on several threads at once.
// ProtocolVer, ExternalIP and LocalIPv4s are left empty.
protocol::SystemReport CollectSystemReport();

} // namespace kestrune::sysinfo
