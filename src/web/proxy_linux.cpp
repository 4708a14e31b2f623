#include "web/proxy.h"

namespace kestrune::web {

// Linux keeps no machine-wide proxy of its own: services get theirs through
// their environment (the unit's environment file).
std::optional<MachineProxy> machineProxy() { return std::nullopt; }

} // namespace kestrune::web
