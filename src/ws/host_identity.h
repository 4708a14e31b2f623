#pragma once

// Host facts the hello carries. None of these fails: each gives its fallback
// value ("unknown", empty, null) when its source is unavailable.

#include <optional>
#include <string>
#include <vector>

#include "protocol/types.h"

namespace kestrune::ws {

std::string hostname();
std::string primaryLanIPv4();
std::optional<std::vector<std::string>> allLocalIPv4s();
std::string fetchExternalIP();
protocol::AgentHelloRuntime collectRuntime();

} // namespace kestrune::ws
