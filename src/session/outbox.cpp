/*
 * Turns messages into encoded text and admits it to a bounded queue, from which a writer takes
 * batches. Send, SendResult and SendEncoded meet in admit, which picks the bound by whether a
 * writer is draining, reports a refusal to DropLog and may run the armed wake-up on the sending
 * thread. DropLog has its own mutex and remembers its last line, so a run of drops becomes one
 * line and then counts. Setting a wake-up disarms it, so armWakeUp has to follow setWakeUp.
 */
#include "session/outbox.h"

#include <limits>

#include "base/log.h"
#include "protocol/codec.h"
#include "session/status.h"

namespace kestrune::session {

DropLog::DropLog(std::chrono::milliseconds every, std::chrono::milliseconds forwardEvery, Now now)
    : every_(every), forwardEvery_(forwardEvery), now_(now ? std::move(now) : Now([] { return base::Clock::now(); })) {}

void DropLog::dropped() {
    // Read before the lock, so another thread may have stored a later toldAt_; the difference is
    // then negative and the drop is merely counted.
    const auto now = now_();
    std::lock_guard lock(mu_);
    // With every_ at 60 s, a drop at 0 s is told at once, drops at 10 s and 20 s are counted, and
    // one at 65 s makes the count 3 and tells it. A next drop at 130 s finds count_ zero and the
    // interval over, so it opens a new spell.
    if (!toldAt_ || (count_ == 0 && now - *toldAt_ >= every_)) {
        tell("ws: send channel full, dropping message", now);
        return;
    }
    ++count_;
    pending_ = true;
    if (now - *toldAt_ >= every_) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *toldAt_).count();
        tell("ws: send channel full, dropped " + std::to_string(count_) + " messages in the last " +
                 std::to_string(seconds) + " s",
             now);
    }
}

void DropLog::tellIfDue() {
    // A stale false only puts the line off to a later call; count_ is checked again under the
    // lock.
    if (!pending_.load(std::memory_order_relaxed)) {
        return;
    }
    const auto now = now_();
    std::lock_guard lock(mu_);
    if (count_ > 0 && now - *toldAt_ >= every_) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *toldAt_).count();
        tell("ws: send channel full, dropped " + std::to_string(count_) + " messages in the last " +
                 std::to_string(seconds) + " s",
             now);
    }
}

// Under mu_.
void DropLog::tell(std::string_view line, base::Clock::time_point now) {
    toldAt_ = now;
    count_ = 0;
    pending_ = false;
    base::LogReach reach = base::LogReach::standardErrorOnly;
    if (!forwardedAt_ || now - *forwardedAt_ >= forwardEvery_) {
        forwardedAt_ = now;
        reach = base::LogReach::everywhere;
    }
    base::logLine(line, reach);
}

Outbox::Outbox(OutboxLimits limits, DropLog::Now now)
    : queue_(limits.idleMessages), idleLimit_{limits.idleMessages, limits.drainingBytes},
      drainingLimit_{std::numeric_limits<std::size_t>::max(), limits.drainingBytes},
      drops_(limits.dropLineEvery, limits.forwardedDropLineEvery, std::move(now)) {}

void Outbox::Send(protocol::AgentToServerMessage message) {
    auto encoded = protocol::encodeMessage(message);
    if (!encoded) {
        base::logLine("ws: marshal error: " + encoded.error());
        return;
    }
    if (admit(std::move(*encoded))) {
        agentStatus().queued(message.Type, message.Results.size());
    } else {
        agentStatus().dropped(message.Type, message.Results.size());
    }
}

void Outbox::SendResult(const protocol::EncodedResultPrefix& prefix, protocol::CheckResultPayload result) {
    auto encoded = protocol::encodeResultsMessage(prefix, result);
    if (!encoded) {
        base::logLine("ws: marshal error: " + encoded.error());
        return;
    }
    static const std::string type = protocol::kTypeResults;
    if (admit(std::move(*encoded))) {
        agentStatus().queued(type, 1);
    } else {
        agentStatus().dropped(type, 1);
    }
}

void Outbox::SendEncoded(std::string text) { (void)admit(std::move(text)); }

bool Outbox::admit(std::string text) {
    const std::size_t bytes = text.size();
    const bool draining = draining_.load();
    // The queue lets a single item past its weight into an empty queue; the
    // bound here holds for every message.
    const bool fits = bytes <= drainingLimit_.weight;
    if (!fits || !queue_.tryPush(std::move(text), bytes, draining ? drainingLimit_ : idleLimit_)) {
        drops_.dropped();
        return false;
    }
    drops_.tellIfDue();
    // The exchange lets one of several senders win, so one arming gives one call. Below wakeAt_
    // the arming stays for a later message.
    if (wakeArmed_.load(std::memory_order_relaxed) && queue_.size() >= wakeAt_.load() && wakeArmed_.exchange(false)) {
        // Held during the call, so setWakeUp cannot return while the old wake_ runs; wake_ itself
        // must not call setWakeUp, which would lock the same mutex again.
        std::lock_guard lock(wakeMu_);
        if (wake_) {
            wake_();
        }
    }
    return true;
}

void Outbox::setWakeUp(std::function<void()> wake) {
    std::lock_guard lock(wakeMu_);
    wake_ = std::move(wake);
    wakeArmed_ = false;
}

std::vector<std::string> Outbox::takeQueued() {
    if (queue_.size() == 0) {
        return {};
    }
    // With something queued and no other taker, this returns at once.
    return queue_.popBatch({}, base::Clock::duration::zero(), 0);
}

std::vector<std::string> Outbox::takeBatch(base::StopToken stop, base::Clock::duration gather, std::size_t upTo) {
    return queue_.popBatch(std::move(stop), gather, upTo);
}

} // namespace kestrune::session
