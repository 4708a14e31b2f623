#pragma once

// What waits to go to the backend. Everything the agent sends (results,
// sweeps, inventories, from any thread) is queued here, and the session's
// writer takes it in batches.
//
// Messages are queued already encoded: each sender pays for its own message,
// whose parts are then freed on the thread that made them, and the writer
// only hands text on. A message that cannot be encoded is dropped here with
// "ws: marshal error", as the writer would drop it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/stop.h"
#include "base/sync.h"
#include "protocol/sender.h"

namespace kestrune::session {

struct OutboxLimits {
    // With no writer draining the outbox, at most this many messages wait for
    // the next connection; more are dropped.
    std::size_t idleMessages = 64;
    // While a writer drains it, a full outbox means a burst (every result of
    // a list whose checks fall due together), not a dead session: it then
    // holds up to this many messages and bytes of encoded text.
    std::size_t drainingMessages = 16384;
    std::size_t drainingBytes = std::size_t{16} << 20;
};

class Outbox final : public protocol::wsSender {
public:
    explicit Outbox(OutboxLimits limits = {});

    // Encodes and queues the message without ever waiting; drops it with
    // "ws: send channel full, dropping message" when the outbox is full.
    void Send(protocol::AgentToServerMessage message) override;

    // Marks a writer as draining the outbox for as long as it lives: the
    // larger bounds hold meanwhile. What was queued when it goes stays
    // queued, whichever bound it came in under.
    class Draining {
    public:
        explicit Draining(Outbox& outbox) : outbox_(outbox) { outbox_.draining_ = true; }
        ~Draining() { outbox_.draining_ = false; }
        Draining(const Draining&) = delete;
        Draining& operator=(const Draining&) = delete;

    private:
        Outbox& outbox_;
    };

    // Waits for the first message (or `stop`), then up to `gather` more for
    // others, and gives at most `upTo` of them and whatever else was queued by
    // then; empty once `stop` is requested.
    std::vector<std::string> takeBatch(base::StopToken stop, base::Clock::duration gather, std::size_t upTo);

    std::size_t size() const { return queue_.size(); }
    std::size_t idleCapacity() const { return idleLimit_.items; }

private:
    base::BoundedQueue<std::string> queue_;
    const base::QueueLimit idleLimit_;
    const base::QueueLimit drainingLimit_;
    std::atomic<bool> draining_{false}; // a writer takes from the queue
};

} // namespace kestrune::session
