#pragma once

// The machine inventory as the session hands it out: for the hello of each
// connection and for every "system_info_request". Collecting one may take
// seconds and start processes, so a recent one is reused, and a flood of
// requests is coalesced.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/sync.h"
#include "protocol/types.h"
#include "session/outbox.h"

namespace kestrune::session {

using CollectReport = std::function<protocol::SystemReport()>;

// Shared with the threads that report it, which may outlive the session.
class Inventory {
public:
    // `collect` empty gives an empty inventory; reports go to `outbox`.
    Inventory(CollectReport collect, std::chrono::milliseconds reuseFor, std::shared_ptr<Outbox> outbox);

    // The inventory, collected again only when the last one is older than
    // `reuseFor`: reconnects and requests in quick succession reuse it.
    // From any thread; two callers at once may both collect.
    protocol::SystemReport current();

    // Inventories are reported one after the other on one thread: one in
    // flight and one pending at most. A request that arrives while one is
    // pending is answered by that pending report, which is gathered after
    // it arrived. A flood of requests so costs one thread and two reports,
    // not a thread and a process tree each.
    //
    // Owes the backend one more report. True when the caller must start a
    // thread that runs reportOwed(); false when a running one takes it up or
    // enough are owed already.
    bool owe();
    // Sends reports until none is owed (the reporting thread's body).
    void reportOwed();
    // The thread owe() asked for could not start: the requests go unanswered.
    void abandonOwed();

private:
    const CollectReport collect_;
    const std::chrono::milliseconds reuseFor_;
    const std::shared_ptr<Outbox> outbox_;

    std::mutex cacheMu_;
    std::optional<protocol::SystemReport> last_; // guarded by cacheMu_
    base::Clock::time_point lastAt_{};           // guarded by cacheMu_

    std::mutex reportsMu_;
    std::size_t owed_ = 0;   // guarded by reportsMu_
    bool reporting_ = false; // guarded by reportsMu_
};

} // namespace kestrune::session
