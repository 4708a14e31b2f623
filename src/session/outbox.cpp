#include "session/outbox.h"

#include <algorithm>

#include "base/log.h"
#include "protocol/codec.h"
#include "session/status.h"

namespace kestrune::session {

Outbox::Outbox(OutboxLimits limits)
    : queue_(limits.idleMessages), idleLimit_{limits.idleMessages},
      drainingLimit_{std::max(limits.drainingMessages, limits.idleMessages), limits.drainingBytes} {}

void Outbox::Send(protocol::AgentToServerMessage message) {
    auto encoded = protocol::encodeMessage(message);
    if (!encoded) {
        base::logLine("ws: marshal error: " + encoded.error());
        return;
    }
    std::string text = std::move(*encoded);
    const std::size_t bytes = text.size();
    if (!queue_.tryPush(std::move(text), bytes, draining_.load() ? drainingLimit_ : idleLimit_)) {
        base::logLine("ws: send channel full, dropping message");
        agentStatus().dropped(message.Type, message.Results.size());
    } else {
        agentStatus().queued(message.Type, message.Results.size());
    }
}

std::vector<std::string> Outbox::takeBatch(base::StopToken stop, base::Clock::duration gather, std::size_t upTo) {
    return queue_.popBatch(std::move(stop), gather, upTo);
}

} // namespace kestrune::session
