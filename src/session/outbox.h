#pragma once

// What waits to go to the backend. Everything the agent sends (results,
// sweeps, inventories, from any thread) is queued here, and the session's
// writer takes it in batches. The writer waits on no thread: an idle writer
// arms a wake-up, and the next message queued calls it once.
//
// Messages are queued already encoded: each sender pays for its own message,
// whose parts are then freed on the thread that made them, and the writer
// only hands text on. A message that cannot be encoded is dropped here with
// "ws: marshal error", as the writer would drop it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
    // holds up to this many bytes of encoded text, whatever the number of
    // messages. The first results of the longest list the agent takes
    // (100,000 assignments, a few hundred bytes each) fit with room to
    // spare; a single message larger than this is dropped too.
    std::size_t drainingBytes = std::size_t{64} << 20;
    // After the first "ws: send channel full, dropping message", further
    // drops are summed up in one line at most this often: a backend that
    // stopped reading would otherwise have the agent write a line per result.
    std::chrono::milliseconds dropLineEvery{std::chrono::minutes(1)};
    // Drop lines reach the log forwarder (the Windows Event Log) at most
    // this often; standard error has every one.
    std::chrono::milliseconds forwardedDropLineEvery{std::chrono::minutes(5)};
};

// The drop lines of one outbox (see OutboxLimits::dropLineEvery): the first
// drop of a spell is told at once, the rest as counts, and a spell ends once
// a whole interval has passed without a drop after its last count was told.
class DropLog {
public:
    using Now = std::function<base::Clock::time_point()>;
    DropLog(std::chrono::milliseconds every, std::chrono::milliseconds forwardEvery, Now now);

    // One message dropped.
    void dropped();
    // Tells a count that is due; called as messages come, so that the last
    // drops of a spell are told without a timer of their own.
    void tellIfDue();

private:
    void tell(std::string_view line, base::Clock::time_point now);

    const std::chrono::milliseconds every_;
    const std::chrono::milliseconds forwardEvery_;
    const Now now_;
    std::mutex mu_;
    std::atomic<bool> pending_{false};              // counted drops not told yet: spares the lock on the common path
    std::size_t count_ = 0;                         // guarded by mu_
    std::optional<base::Clock::time_point> toldAt_; // guarded by mu_: the spell's last line
    std::optional<base::Clock::time_point> forwardedAt_; // guarded by mu_
};

class Outbox final : public protocol::wsSender {
public:
    // `now` is the clock of the drop lines; empty for the steady clock.
    explicit Outbox(OutboxLimits limits = {}, DropLog::Now now = {});

    // Encodes and queues the message without ever waiting; drops it with
    // "ws: send channel full, dropping message" when the outbox is full.
    void Send(protocol::AgentToServerMessage message) override;
    // Send for a "results" message of one result, written from `prefix`
    // without building the message: the same bytes, the same counters and
    // the same drop and marshal-error lines.
    void SendResult(const protocol::EncodedResultPrefix& prefix, protocol::CheckResultPayload result) override;
    // Queues text already encoded under the bounds Send keeps; the agent's
    // status counts nothing of it.
    void SendEncoded(std::string text);

    // Marks a writer as draining the outbox for as long as it lives: the
    // larger bound holds meanwhile. What was queued when it goes stays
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
    // Everything queued now, without waiting; for the one writer.
    std::vector<std::string> takeQueued();

    // The writer's wake-up (empty for none): called on the queuing thread,
    // and so it must return at once, by the first message admitted after
    // each armWakeUp() that finds `atSize` messages queued (an idle writer
    // waits for one, a gathering one for a whole batch). Once it has been
    // replaced or removed, it is not called again.
    void setWakeUp(std::function<void()> wake);
    void armWakeUp(std::size_t atSize = 1) {
        wakeAt_.store(atSize);
        wakeArmed_.store(true);
    }

    std::size_t size() const { return queue_.size(); }
    std::size_t idleCapacity() const { return idleLimit_.items; }

private:
    // Queues one encoded message; false when it was dropped.
    bool admit(std::string text);

    base::BoundedQueue<std::string> queue_;
    const base::QueueLimit idleLimit_;
    const base::QueueLimit drainingLimit_;
    std::atomic<bool> draining_{false}; // a writer takes from the queue
    DropLog drops_;
    std::atomic<bool> wakeArmed_{false};
    std::atomic<std::size_t> wakeAt_{1};
    std::mutex wakeMu_;
    std::function<void()> wake_; // guarded by wakeMu_
};

} // namespace kestrune::session
