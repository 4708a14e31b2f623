#pragma once

#include "protocol/types.h"

namespace kestrune::scan {

// The one operation the scanner needs of the session: queue a message.
class wsSender {
public:
    virtual ~wsSender() = default;
    virtual void Send(protocol::AgentToServerMessage message) = 0;
};

} // namespace kestrune::scan
