#pragma once

#include "protocol/types.h"

namespace kestrune::protocol {

// The one way out to the backend: queue a message for the session to send.
// It never waits; what the session cannot take is dropped (and logged) on the
// way. The scheduler and the scanner send through it alike.
class wsSender {
public:
    virtual ~wsSender() = default;
    virtual void Send(AgentToServerMessage message) = 0;
};

} // namespace kestrune::protocol
