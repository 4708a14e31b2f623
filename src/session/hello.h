#pragma once

// The "hello" each connection begins with.

#include <string>
#include <vector>

#include "protocol/types.h"
#include "session/inventory.h"

namespace kestrune::session {

// The hello for this host: host facts, the inventory `collectReport` gives,
// the external address (asked of `ipEchoEndpoints`; none when the list is
// empty) and the local addresses. Takes seconds.
protocol::AgentToServerMessage gatherHello(const CollectReport& collectReport,
                                           const std::vector<std::string>& ipEchoEndpoints);

} // namespace kestrune::session
