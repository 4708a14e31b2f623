#include "ws/host_identity.h"

namespace kestrune::ws {

// Fallback values until the probes land.
std::string hostname() { return "unknown"; }
std::string primaryLanIPv4() { return {}; }
std::optional<std::vector<std::string>> allLocalIPv4s() { return std::nullopt; }
std::string fetchExternalIP() { return {}; }
protocol::AgentHelloRuntime collectRuntime() { return {"windows", "amd64", "", 0, std::nullopt}; }

} // namespace kestrune::ws
