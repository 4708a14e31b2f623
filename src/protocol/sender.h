#pragma once

#include <utility>
#include <vector>

#include "protocol/result_encoding.h"
#include "protocol/types.h"

namespace kestrune::protocol {

// The one way out to the backend: queue a message for the session to send.
// It never waits; what the session cannot take is dropped (and logged) on the
// way. The scheduler and the scanner send through it alike.
class wsSender {
public:
    virtual ~wsSender() = default;
    virtual void Send(AgentToServerMessage message) = 0;

    // One run's result, alone in a "results" message, with the part every run
    // of its assignment shares already encoded in `prefix` (whose identifiers
    // stand for the result's). A sender that queues encoded text writes the
    // message from the prefix; any other is given the message itself, which
    // carries the same bytes once encoded.
    virtual void SendResult(const EncodedResultPrefix& prefix, CheckResultPayload result) {
        (void)prefix;
        std::vector<CheckResultPayload> results;
        results.push_back(std::move(result));
        Send(ResultsMessage(std::move(results)));
    }
};

} // namespace kestrune::protocol
